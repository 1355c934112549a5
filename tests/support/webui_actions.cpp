/*
 * Builds a small web-UI core around a loopback engine and runs its actions directly in the
 * caller's thread. The constructor makes the engine first, then the dispatcher and stores that
 * work on it, and last the context and the handler that tie them together. A query goes through
 * call to the handler and comes back as parsed JSON. What the engine does in answer arrives later
 * as alerts, so a test runs pump_until before it looks for the effect in the history.
 */
#include "tests/support/webui_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <spdlog/logger.h>

#include "core/base/version.hpp"
#include "core/engine/add_tags.hpp"
#include "core/engine/alert_categories.hpp"
#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"
#include "tests/support/alert_pump.hpp"
#include "tests/support/loopback_session.hpp"

namespace velmora::test {
namespace {

// The loopback engine with the alerts and queue the program's engine has.
std::unique_ptr<lt::session> actions_engine() {
  lt::settings_pack pack;
  // An alert outside this mask is not posted, so nothing behind the dispatcher would see it.
  pack.set_int(lt::settings_pack::alert_mask, velmora::engine::observed_alert_mask);
  // libtorrent drops alerts once the queue is full; this leaves room for those that gather while a
  // test is not pumping.
  pack.set_int(lt::settings_pack::alert_queue_size, 100000);
  return make_loopback_session(std::move(pack));
}

// A logger without sinks: the stores log nowhere.
std::shared_ptr<spdlog::logger> silent(std::string name) {
  return std::make_shared<spdlog::logger>(std::move(name));
}

}  // namespace

// The initializers use members built before them, such as *ses_ and *dispatcher_. C++ follows the
// order of declaration in the class, not of this list, so ses_ must stay declared first.
webui_actions::webui_actions()
    : ses_(actions_engine()),
      dispatcher_(std::make_unique<alert_dispatcher>(*ses_)),
      settings_(std::make_unique<velmora::save_settings>(*ses_, settings_file_path())),
      history_(std::make_unique<velmora::torrent_history>(*ses_, *dispatcher_, silent("history"))),
      auth_(std::make_unique<velmora::auth>("localauth")),
      resume_(std::make_unique<velmora::save_resume>(*ses_, silent("save-resume"),
                                                     resume_file_path(), *dispatcher_)),
      auto_load_(std::make_unique<velmora::auto_load>(*ses_, settings_.get())) {
  settings_->set_str("save_path", downloads_folder_path());
  std::error_code ec;
  // Having no users file is fine; one that fails to load marks the test as failed, but
  // construction goes on.
  if (std::filesystem::exists(users_file_path())) {
    auth_->load_accounts(users_file_path(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  store_ = std::make_unique<general_store>(auth_.get(), silent("general-store"), store_file_path());
  tasks_ = std::make_unique<webui_task_handler>(
      &platform, *store_, *resume_,
      std::make_shared<tevra_stats_calculator>(*settings_, version::build_number), nullptr, nullptr,
      nullptr);
  // The context gets raw pointers and owns none of the stores, so they must not be replaced while
  // the handler lives.
  context_ = std::make_unique<webui_context>(webui_context{.ses = *ses_,
                                                           .history = history_.get(),
                                                           .settings = settings_.get(),
                                                           .tasks = tasks_.get(),
                                                           .auth = auth_.get(),
                                                           .auto_loader = auto_load_.get()});
  webui_ = std::make_unique<velmora::velmora_webui>(*context_, silent("webui"));
  // What the core tells the handler as it starts.
  webui_->set_stop_reasons(resume_->aborter());
  webui_->set_version(std::string(version::full));
  webui_->refresh_peer_id();
}

// Members go in reverse: the handler first (its URL downloads end), the
// engine last.
webui_actions::~webui_actions() = default;

nlohmann::json webui_actions::call(std::string const& query, permissions_interface const& perms) {
  nlohmann::json reply = nlohmann::json::object();
  reply["build"] = velmora_webui::build_number;
  auto const action = get_query_var(query, "action", 128);
  EXPECT_TRUE(webui_->call_action(action.value, reply, query, &perms)) << query;
  // Going through the text shows the test what a client would parse, not the object the action
  // filled.
  return nlohmann::json::parse(api_reply_text(reply));
}

bool webui_actions::pump_until(std::function<bool()> const& pred,
                               std::chrono::milliseconds timeout) {
  return pump_alerts(*ses_, *dispatcher_, pred, timeout);
}

lt::torrent_handle webui_actions::add(made_torrent const& t) {
  lt::add_torrent_params p = webui_->make_add_params(normal_add_value);
  // A copy, so the engine does not share the torrent_info that t holds.
  p.ti = std::make_shared<lt::torrent_info>(*t.ti);
  // This returns before the torrent is added and gives no handle, so the handle is looked up in
  // the history by the torrent's key.
  ses_->async_add_torrent(std::move(p));
  lt::torrent_handle th;
  EXPECT_TRUE(pump_until([&] {
    th = history_->get_torrent_status(t.key()).handle;
    return th.is_valid();
  })) << "the history to know the added torrent";
  return th;
}

}  // namespace velmora::test
