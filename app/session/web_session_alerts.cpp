// What the core does with the events that reach it from outside its own
// calls: six kinds of engine alerts (main thread), the update check's rows
// and feed configuration (engine's network thread) and the wallet plugin's
// events (the network thread too).
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/paths/localisation.hpp"
#include "app/session/completion_report.hpp"
#include "app/session/web_session.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/update/check_for_update.hpp"

namespace velmora {

namespace {

// Notification codes of the core's own notifications.
constexpr int code_added = 1;
constexpr int code_ready_to_play = 2;
constexpr int code_new_version = 6;
constexpr int code_add_failed = 9;
constexpr int code_removed = 10;
constexpr int code_files_deleted = 11;
constexpr int code_delete_failed = 12;

constexpr int level_failure = 0;
constexpr int level_information = 2;

// An add mode no add path of this program gives; kept so that such an add
// still behaves as the normal one (and may open the web UI at the torrent).
constexpr int legacy_add_value = 42;

// The helper's exit code when the user ended it from its own menu.
constexpr std::uint32_t wallet_exit_by_user = 0xDEAD03BC;

// Now, in UTC, as YYYYMMDDTHHMMSS.
std::string utc_basic_time() {
  std::time_t const now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// text with its first "{}" replaced by value: a translation is never used
// as a format string.
std::string fill_placeholder(std::string text, std::string_view value) {
  if (auto const at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

lt::sha1_hash key_of_add(lt::add_torrent_params const& p) {
  return velmora::torrent_key(p.ti ? p.ti->info_hashes() : p.info_hashes);
}

// An integer that fits the general store, or nothing.
std::optional<std::int32_t> store_int(nlohmann::json const& v) {
  if (!v.is_number_integer()) return std::nullopt;
  auto const n = v.get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

void report(std::string const& name, nlohmann::json const& body, int flags) {
  if (auto r = analytics_reporter::instance()) r->report_event(name, body, flags);
}

}  // namespace

struct web_session::timing_map {
  std::map<lt::torrent_handle, velmora::torrent_timing> by_handle;
};

void web_session::timing_map_deleter::operator()(timing_map* m) const { delete m; }

// ---------------------------------------------------------------- engine alerts

void web_session::handle_alert(lt::alert const* a) {
  if (a == nullptr) return;
  // A torrent may be removed while its alert is handled (its status or
  // priorities can no longer be asked): that alert changes nothing. The
  // dispatcher logs any other failure.
  try {
    switch (a->type()) {
      case lt::piece_finished_alert::alert_type:
        on_piece_finished(*static_cast<lt::piece_finished_alert const*>(a));
        break;
      case lt::add_torrent_alert::alert_type:
        on_torrent_added(*static_cast<lt::add_torrent_alert const*>(a));
        break;
      case lt::state_changed_alert::alert_type:
        on_state_changed(*static_cast<lt::state_changed_alert const*>(a));
        break;
      case lt::torrent_removed_alert::alert_type: {
        auto const& r = *static_cast<lt::torrent_removed_alert const*>(a);
        if (torrent_timings_) torrent_timings_->by_handle.erase(r.handle);
        if (platform_ != nullptr)
          platform_->notify(level_information, translate("Torrent Removed"), r.torrent_name(),
                            code_removed, "", "", "");
        break;
      }
      case lt::torrent_deleted_alert::alert_type:
        if (platform_ != nullptr)
          platform_->notify(level_information, translate("Torrent Files Deleted"),
                            static_cast<lt::torrent_alert const*>(a)->torrent_name(),
                            code_files_deleted, "", "", "");
        break;
      case lt::torrent_delete_failed_alert::alert_type:
        if (platform_ != nullptr)
          platform_->notify(level_failure, translate("Torrent Files Delete Failed"),
                            static_cast<lt::torrent_alert const*>(a)->torrent_name(),
                            code_delete_failed, "", "", "");
        break;
      default: break;
    }
  } catch (lt::system_error const& e) {
    if (e.code() != lt::errors::invalid_torrent_handle) throw;
    get_logger("web_session")->debug("{}: the torrent is gone", a->what());
  }
}

void web_session::on_piece_finished(lt::piece_finished_alert const& a) {
  if (!torrent_timings_) torrent_timings_.reset(new timing_map);
  auto& timings = torrent_timings_->by_handle;
  auto const it = timings.find(a.handle);
  // Nothing left to learn: spare the engine the status query.
  if (it != timings.end() && it->second.complete()) return;
  // Asked first: a torrent that is gone gets no entry (its removal, which
  // erases entries, may have been handled already).
  lt::torrent_status const st = a.handle.status({});
  (it != timings.end() ? it->second : timings[a.handle]).on_piece(st);
}

void web_session::on_torrent_added(lt::add_torrent_alert const& a) {
  if (a.error) {
    if (platform_ != nullptr)
      platform_->notify(level_failure, translate("Torrent Add Failed"), a.message(),
                        code_add_failed, "", "", "");
    return;
  }
  int const mode = velmora::add_tag_of(a.params.userdata);
  // 44 waits for the add dialog; 0 is a torrent the resume store re-added.
  if (mode != velmora::normal_add_value && mode != legacy_add_value) return;
  // Written with the next tick: a batch of adds becomes one row write.
  store_.put_string_deferred("last_time_torrent_added", utc_basic_time());
  std::string subject = velmora::to_hex(key_of_add(a.params));
  if (mode == legacy_add_value && add_torrent_new_tab_) {
    launch_web_ui(false, false, subject);
    subject.clear();
  }
  if (platform_ != nullptr)
    platform_->notify(level_information, translate("Torrent Added"), a.torrent_name(), code_added,
                      subject, "", "");
}

void web_session::on_state_changed(lt::state_changed_alert const& a) {
  if (a.state != lt::torrent_status::finished || a.prev_state != lt::torrent_status::downloading)
    return;
  auto const priorities = a.handle.get_file_priorities();
  bool const wanted = std::any_of(priorities.begin(), priorities.end(),
                                  [](lt::download_priority_t p) { return p != lt::dont_download; });
  if (!wanted) return;
  std::string const subject = velmora::torrent_key_hex(a.handle.info_hashes());
  send_completion_report(a.handle);
  if (platform_ != nullptr)
    platform_->notify(level_information, translate("Torrent Ready to Play"), a.torrent_name(),
                      code_ready_to_play, subject, "", "");
}

void web_session::send_completion_report(lt::torrent_handle const& h) {
  auto reporter = analytics_reporter::instance();
  if (reporter == nullptr) return;
  velmora::completion_facts f;
  f.status = h.status({});
  f.info_hash = velmora::torrent_key(f.status.info_hashes);
  if (auto const ti = h.torrent_file(); ti && ti->is_valid()) f.total_size = ti->total_size();
  if (torrent_timings_) {
    auto const& timings = torrent_timings_->by_handle;
    if (auto it = timings.find(h); it != timings.end()) f.timing = it->second;
  }
  try {
    f.wallet = get_wallet_stats(current_wallet(), h);
  } catch (std::exception const& e) {
    // The engine is shutting down: the report goes without wallet figures.
    get_logger("wallet_launcher")->debug("No wallet figures: {}", e.what());
  }
  f.wallet_bucket = store_.get_int("wallet_bucket", -1);
  f.wallet_sample_percent = store_.get_int("/wallet/sample_percent", -1);
  reporter->report_event("helper_completed", velmora::completion_report(f),
                         analytics_helper_completed_flags);
}

// ---------------------------------------------------------------- update check

void web_session::on_update_row(std::string const& name, std::string const& version, bool ready) {
  // Called on the engine's network thread by the update check: nothing may
  // escape into it.
  try {
    if (name == "client" && ready) {
      report("cau", {{"action", analytics_version_tag() + ".cau.ready"}}, analytics_event_flags);
      settings_.set_str("last_cau_version", version);
      settings_.set_int("last_cau_time", static_cast<std::int64_t>(std::time(nullptr)));
    } else if (name == "client") {
      webui_.set_new_version(version);
      std::string const title =
          fill_placeholder(translate("A New Version of {} is Available"), "Velmora Web");
      std::string const message = fill_placeholder(translate("Version {} is available"), version);
      if (platform_ != nullptr)
        platform_->notify(level_information, title, message, code_new_version, "", "", "");
    } else if (name == "helper") {
      on_helper_update(version);
    }
  } catch (std::exception const& e) {
    get_logger("web_session")->error("update row {} failed: {}", name, e.what());
  } catch (...) {
    get_logger("web_session")->error("update row {} failed", name);
  }
}

void web_session::on_helper_update(std::string const& version) {
  auto log = get_logger("wallet_launcher");
  log->debug("New helper version {}", version);
  try {
    // The running helper's file goes; the launch installs the staged one.
    std::error_code ec;
    std::string const path =
        update_platform_ != nullptr ? update_platform_->helper_executable_path() : std::string();
    if (!path.empty()) std::filesystem::remove(path, ec);  // a missing file is no error
    if (ec)
      stop_wallet();
    else
      launch_wallet();
  } catch (...) {
    log->error("boost::filesystem error caught");
    throw;
  }
}

void web_session::on_feed_config(nlohmann::json const& config) {
  try {
    if (!config.is_object()) return;
    for (auto const& [key, value] : config.items()) {
      if (key == "/ga/sample_percent_fine") {
        auto const v = store_int(value);
        if (!v || *v == store_.get_int(key, -1)) continue;
        store_.put_int(key, *v);
        analytics_bucket(false);
      } else if (key == "/wallet/swarm_percent") {
        auto const v = store_int(value);
        if (!v || *v == store_.get_int(key, -1)) continue;
        store_.put_int(key, *v);
        set_wallet_swarm_percent(current_wallet(), *v);
      } else if (key == "/wallet/sample_percent") {
        auto const v = store_int(value);
        if (!v) continue;
        store_.put_int(key, *v);
        get_logger("wallet_launcher")->debug("Wallet sample percent now {}", *v);
        launch_wallet();
      } else if (key == "/wallet/update_url") {
        if (value.is_string() && !value.get_ref<std::string const&>().empty())
          set_wallet_helper_update_url(value.get<std::string>());
      }
    }
  } catch (std::exception const& e) {
    get_logger("web_session")->error("feed configuration failed: {}", e.what());
  } catch (...) {
    get_logger("web_session")->error("feed configuration failed");
  }
}

// ---------------------------------------------------------------- wallet

std::shared_ptr<wallet_plugin> web_session::current_wallet() {
  return stats_threads_ ? stats_threads_->wallet() : nullptr;
}

void web_session::on_wallet_alert(kvtwallet::alert const& a) {
  auto log = get_logger("wallet_launcher");
  // Called on the engine's network thread: nothing may escape into it.
  try {
    std::string const tag = analytics_version_tag();
    if (auto const* t = dynamic_cast<kvtwallet::alert_wallet_terminated const*>(&a)) {
      bool const staged = update_platform_ != nullptr && update_platform_->helper_update_staged();
      bool const by_user = static_cast<std::uint32_t>(t->exit_code) == wallet_exit_by_user;
      std::string name = "wallet_terminated";
      if (by_user)
        name += "_by_light";
      else if (staged)
        name += "_for_update";
      report(name, {{"action", tag + ".web_session." + name}}, analytics_event_flags);
      webui_.wallet_webui_port = 0;
      if (by_user)
        stop_wallet();
      else if (staged)
        launch_wallet();  // the helper restarts with the staged update
    } else if (dynamic_cast<kvtwallet::alert_wallet_connection_lost const*>(&a)) {
      report("wallet_connection_lost", {{"action", tag + ".web_session.wallet_connection_lost"}},
             analytics_event_flags);
      webui_.wallet_webui_port = 0;
    } else if (auto const* r = dynamic_cast<kvtwallet::alert_wallet_running const*>(&a)) {
      webui_.wallet_webui_port = r->webui_port;
    } else if (auto const* s = dynamic_cast<kvtwallet::alert_wallet_status_changed const*>(&a)) {
      webui_.wallet_failed = s->failed;
    }
  } catch (std::filesystem::filesystem_error const&) {
    log->info("boost::filesystem error caught");
  } catch (std::exception const& e) {
    log->error("boost::filesystem error caught: {}", e.what());
  } catch (...) {
    log->error("boost::filesystem error caught");
  }
}

}  // namespace velmora
