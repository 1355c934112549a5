/*
 * Carries out the web UI's requests to the host application by checking them, logging some of them
 * and passing them to the platform services. Notifications typed in by the web UI go through the
 * field checks first, while those for failed adds are built here and skip them. Removed torrents
 * are reported to the analytics reporter and to the statistics calculator, each of which may be
 * absent. The statistics are exported only after the resume data has finished loading.
 */
#include "libtorrent-webui/src/tasks/webui_task_handler.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/resume/save_resume.hpp"
#include "libtorrent-webui/src/tasks/add_error_text.hpp"
#include "libtorrent-webui/src/tasks/notification_fields.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"

namespace velmora {

namespace {

// A logger without sinks: writes nowhere.
std::shared_ptr<spdlog::logger> or_silent(std::shared_ptr<spdlog::logger> log, char const* name) {
  // Thanks to this the logger members are never null, and the methods below log without testing
  // them.
  return log ? std::move(log) : std::make_shared<spdlog::logger>(name);
}

}  // namespace

// The resume object is kept as a plain pointer and is not owned, so it must outlive the handler.
// The calculator is shared and may be null, which is why each use of it is tested.
webui_task_handler::webui_task_handler(platform_api* platform, general_store_interface&,
                                       velmora::save_resume& resume,
                                       std::shared_ptr<tevra_stats_calculator> stats,
                                       std::shared_ptr<spdlog::logger> notification_log,
                                       std::shared_ptr<spdlog::logger> registration_log,
                                       std::shared_ptr<spdlog::logger> stats_log)
    : platform_(platform),
      resume_(&resume),
      stats_(std::move(stats)),
      notification_log_(or_silent(std::move(notification_log), "notification_handler")),
      registration_log_(or_silent(std::move(registration_log), "registration")),
      stats_log_(or_silent(std::move(stats_log), "stats-gen")) {}

bool webui_task_handler::post_notification(std::string_view level, std::string_view title,
                                           std::string_view message, std::string_view code,
                                           std::string_view torrent_hash, std::string_view category,
                                           std::string_view label_name, std::string& error) {
  // Logged ahead of the checks, so that refused requests leave a trace too.
  notification_log_->debug(
      "level {} title {} message {} code {} torrent_hash {} category {} label_name {}", level,
      title, message, code, torrent_hash, category, label_name);

  // The level is checked before the code, so when both are bad the error names the level alone.
  auto const lvl = velmora::notification_level(level);
  if (!lvl) {
    error = velmora::bad_level_text(level);
    return false;
  }
  auto const number = velmora::notification_code(code, error);
  // The error text has already been set by notification_code.
  if (!number) return false;

  // Stays false when there is no platform, which then ends in the same general error as a platform
  // that declines.
  bool posted = false;
  try {
    posted =
        platform_ != nullptr && platform_->notify(*lvl, std::string(title), std::string(message),
                                                  *number, std::string(torrent_hash),
                                                  std::string(category), std::string(label_name));
  } catch (std::invalid_argument const& e) {
    // These two exception types are reported as a problem with the code, in the same wording as a
    // failed conversion. Any other exception passes through to the caller.
    error = velmora::bad_code_text(code, e.what());
    return false;
  } catch (std::out_of_range const& e) {
    error = velmora::bad_code_text(code, e.what());
    return false;
  }
  if (!posted) {
    error = "Can't post notification";
    return false;
  }
  return true;
}

void webui_task_handler::notify_add_torrent_error(int code) {
  notification_log_->debug("add torrent error code {}", code);
  // The code is logged even when there is nobody to notify.
  if (platform_ == nullptr) return;
  auto const text = velmora::add_failed_text(code);
  // Level 0 is what "e" maps to in the web UI's own notifications. The result is ignored, since
  // this method has no way to report a failure.
  platform_->notify(0, text.title, text.message, add_failed_code, {}, {}, {});
}

bool webui_task_handler::is_default_handler() {
  // The null test comes first and short-circuits, so a missing platform reads as "not the default
  // handler".
  return platform_ != nullptr && platform_->is_default_handler(registration_log_);
}

bool webui_task_handler::make_default_handler() {
  return platform_ != nullptr && platform_->make_default_handler(registration_log_);
}

void webui_task_handler::restart_for_update() {
  if (platform_ != nullptr) platform_->restart_for_update();
}

std::string webui_task_handler::pick_path(fs_picker_descriptor desc) {
  // Without a platform the caller gets an empty path, the same answer as when the user cancels.
  return platform_ != nullptr ? platform_->pick_path(std::move(desc)) : std::string();
}

std::vector<browser_record> webui_task_handler::list_directory(std::string_view path, bool folders,
                                                               bool files) {
  // An empty list can therefore also mean that there is no platform, not just an empty folder.
  if (platform_ == nullptr) return {};
  return platform_->list_directory(std::string(path), folders, files);
}

std::vector<browser_record> webui_task_handler::list_volumes() {
  if (platform_ == nullptr) return {};
  return platform_->list_volumes();
}

// The two receivers are independent: a missing reporter does not keep the removal out of the
// statistics, nor the other way round.
void webui_task_handler::on_torrent_removed(lt::torrent_status const& status) {
  // Universal time in whole seconds, so the recorded removal does not depend on the machine's time
  // zone.
  auto const now = boost::posix_time::second_clock::universal_time();
  nlohmann::json body = nlohmann::json::object();
  body["action"] = analytics_version_tag() + ".webui_task_handler.torrent_removal";
  // Converted to a plain 64-bit count of seconds, because the JSON body needs a number and not a
  // duration.
  body["seeding_period"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(status.finished_duration).count());
  // Null until the shell has created the reporter.
  if (auto reporter = analytics_reporter::instance())
    reporter->report_event("torrent_removal", body, analytics_event_flags);
  if (stats_) stats_->add_removed_torrent(status, now);
}

void webui_task_handler::export_stats(nlohmann::json& out) {
  int state = 0;
  int pending = 0;
  // Fills both variables; pending serves only the log line below.
  resume_->loading_status(state, pending);
  if (state != velmora::save_resume::loaded) {
    stats_log_->debug("No stats export - torrents not loaded, {} pending", pending);
    return;
  }
  // Without a calculator the output stays as it was, just as it does before loading has finished.
  if (stats_) stats_->export_stats(out);
}

}  // namespace velmora
