/*
 * Keeps the recorded version in step with the running one and marks a first run, reporting both
 * when an analytics reporter exists. The stored values are written whether or not there is one.
 */
#include "app/shell/start_records.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/shell/defaults_store.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {
namespace {

bool equal_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void send_update_event(std::string const& from, std::string const& to) {
  auto r = analytics_reporter::instance();
  if (!r) return;
  std::string const mode(app_update_mode);
  r->report_event("update",
                  {{"from_version", from},
                   {"to_version", to},
                   {"upgrade_mode", mode},
                   {"action", mode + ".ok"}},
                  analytics_event_flags);
}

bool record_running_version(defaults_store& defaults, std::string const& running) {
  std::string const stored = defaults.current_version();
  // A change of case alone is no update: a stored "2.0-RC1" matches "2.0-rc1" and stays as it is.
  if (equal_nocase(stored, running)) return false;
  send_update_event(stored, running);
  defaults.set_current_version(running);
  return true;
}

void record_first_run(save_settings_interface& settings) {
  if (auto r = analytics_reporter::instance())
    r->report_event("first_run", {{"action", analytics_version_tag() + ".vlweb.first_run"}},
                    analytics_event_flags);
  settings.set_int("autostart", 1);
}

}  // namespace velmora
