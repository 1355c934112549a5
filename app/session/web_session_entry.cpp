// The entry points the shell and the telemetry services call while the
// program runs, and the settings-change callbacks.
#include <random>

#include "core/paths/localisation.hpp"
#include "core/paths/paths.hpp"
#include "core/engine/add_tags.hpp"
#include "core/base/file_url.hpp"
#include "app/session/uid.hpp"
#include "app/session/web_session.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {

// Returns the stored id when parse_uid accepts it; otherwise makes a new one, stores it and
// returns it, so that later calls find the same id.
std::array<std::uint8_t, 16> web_session::get_uid() {
  std::array<std::uint8_t, 16> id{};
  if (velmora::parse_uid(store_.get_string("/uid", ""), id)) return id;
  get_logger("web_session")->warn("Generating new uid");
  std::random_device rd("/dev/urandom");
  // Every byte is overwritten, so nothing that a failed parse left in id survives.
  for (auto& b : id) b = static_cast<std::uint8_t>(rd() & 0xff);
  store_.put_string("/uid", velmora::uid_to_hex(id));
  return id;
}

std::string web_session::get_client_id() { return store_.get_string("/store/clientId", ""); }

int web_session::get_ga_sample_percent() {
  // The store holds hundredths of a percent: the default 10000 gives 100, 250 gives 2 and 99 gives
  // 0, as the division drops the rest.
  return store_.get_int("/ga/sample_percent_fine", 10000) / 100;
}

// Decides anew whether events are sent and records the outcome in the store. on_feed_config calls
// it with false after the sample percentage changed; an earlier force still holds, because a false
// argument does not clear forced_analytics_.
void web_session::analytics_bucket(bool force) {
  if (force) forced_analytics_ = true;
  std::random_device rd("/dev/urandom");
  auto decision = velmora::decide_analytics_bucket(store_, [&](int n) {
    // Both bounds are inclusive, so the draw is one of n values: for n = 10000, 0 to 9999.
    return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rd));
  });
  send_analytics = decision.in_sample || forced_analytics_;

  std::string const flag = send_analytics ? "true" : "false";
  // "notset" equals neither flag, so a missing entry is written, while an unchanged one costs no
  // write.
  if (store_.get_string("/store/send_analytics", "notset") != flag)
    store_.put_string("/store/send_analytics", flag);
  std::string const percent = std::to_string(decision.percent / 100);
  if (store_.get_string("/store/ga/sample_percent", "notset") != percent)
    store_.put_string("/store/ga/sample_percent", percent);
}

std::pair<std::string, std::string> web_session::get_local_api_user(std::string const& name) {
  std::string user, password;
  // The accounts file is written only when a user was obtained. A failed save ends in ec and is
  // ignored: the caller still gets the credentials.
  if (auth_.get_local_user(name, user, password)) {
    std::error_code ec;
    auth_.save_accounts(users_file_path(), ec);
  }
  return {user, password};
}

void web_session::add_torrent_url(std::string const& text) {
  bool const show = settings_.get_int("gui.show_add_torrent_dialog", 1) != 0;
  // The mode comes back in on_torrent_added, which records and announces a normal add but returns
  // early for the dialog value.
  int const mode = show ? velmora::dialog_add_value : velmora::normal_add_value;
  // Case-sensitive, as the shell hands links over; anything else is a path.
  bool const is_url =
      text.starts_with("http://") || text.starts_with("https://") || text.starts_with("magnet:");
  webui_.add_url(is_url ? text : file_url(text), mode);
  // The add dialog is in the web UI: open it when it is not showing.
  if (show && !webui_.is_ui_running()) launch_web_ui(false, false, "");
}

void web_session::launch_web_ui(bool only_if_not_running, bool first_run,
                                std::string const& media) {
  if (only_if_not_running && webui_.is_ui_running()) return;
  auto [user, password] = get_local_api_user("");
  // The launcher may call back on the engine's network thread: capture
  // values, never this object's members.
  launcher_.get_url([platform = platform_, user = user, password = password, media,
                     log = get_logger("LaunchWebUI"), only_if_not_running,
                     first_run](std::string const& base) {
    if (platform != nullptr)
      platform->launch_web_ui(user, password, base, media, log, only_if_not_running, first_run);
  });
  // Marked at once, without waiting for the launcher's callback, which may run later on another
  // thread.
  webui_.mark_ui_active();
}

void web_session::report_exception(nlohmann::json const& body) {
  if (auto r = analytics_reporter::instance())
    r->report_event("exception", body, analytics_event_flags);
}

void web_session::on_int_setting(std::string const& name, std::int64_t value) {
  if (name == "autostart") {
    if (platform_ != nullptr) platform_->set_autostart(value != 0);
  } else if (name == "add_torrent_new_tab") {
    add_torrent_new_tab_ = value != 0;
  } else if (name == "wallet.enable") {
    // The value is not passed on: launch_wallet is called for 0 as well as for 1.
    launch_wallet();
  }
}

void web_session::on_string_setting(std::string const& name, std::string const& value) {
  if (name == "language") set_language(value);
  if (name == "webui.vlconnect_username") remote_->start();
}

}  // namespace velmora
