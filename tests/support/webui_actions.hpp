#pragma once
// Web-UI actions called straight, without a server or a whole web_session:
// a loopback engine, its alert dispatcher and the stores an action reaches
// (settings, history, accounts, resume data, the general store, the task
// handler over a recording platform), all in the current configuration's
// folders (a sandbox_test's), wired into one webui_context as the core wires
// its own. For tests about what an action does; tests about requests,
// accounts and the server use the core's HTTP API (core_api_fixture.hpp).
//
// Build, call and pump on the test's thread. The history's worker asks the
// engine for state updates as in the program; pump_until hands the engine's
// alerts to the history and the resume store.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <nlohmann/json.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/autoload/auto_load.hpp"
#include "core/history/torrent_history.hpp"
#include "core/resume/save_resume.hpp"
#include "core/settings/save_settings.hpp"
#include "core/store/general_store.hpp"
#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/tasks/webui_task_handler.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/recording_platform.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {

class webui_actions {
 public:
  // Loads "users.conf" when the data folder has one; the downloads folder
  // is the stored save path, and the handler has the version, peer id and
  // stop reasons, as in a started core.
  webui_actions();
  ~webui_actions();
  webui_actions(webui_actions const&) = delete;
  webui_actions& operator=(webui_actions const&) = delete;

  // Calls the action named by the query's "action=" value with the whole
  // query as its arguments, as the query API does, and returns the reply
  // as its JSON text reads back ("build" first). A name that is not in the
  // action table fails the test.
  nlohmann::json call(std::string const& query,
                      permissions_interface const& perms = full_permissions::instance());

  // Hands the engine's alerts out until pred holds or timeout passes.
  bool pump_until(std::function<bool()> const& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Adds t as an upload with the add dialog off adds it (its files in the
  // stored save path) and pumps until the history knows it; its handle.
  lt::torrent_handle add(made_torrent const& t);

  lt::session& engine() { return *ses_; }
  alert_dispatcher& dispatcher() { return *dispatcher_; }
  velmora::velmora_webui& webui() { return *webui_; }
  velmora::save_settings& settings() { return *settings_; }
  velmora::torrent_history& history() { return *history_; }
  webui_context const& context() const { return *context_; }

  recording_platform platform;

 private:
  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<alert_dispatcher> dispatcher_;
  std::unique_ptr<velmora::save_settings> settings_;
  std::unique_ptr<velmora::torrent_history> history_;
  std::unique_ptr<velmora::auth> auth_;
  std::unique_ptr<velmora::save_resume> resume_;
  std::unique_ptr<velmora::auto_load> auto_load_;
  std::unique_ptr<general_store> store_;
  std::unique_ptr<webui_task_handler> tasks_;
  std::unique_ptr<webui_context> context_;
  std::unique_ptr<velmora::velmora_webui> webui_;
};

}  // namespace velmora::test
