#pragma once
// What a start of the running instance records and reports besides the
// core's own start-up events: the running version (an "update" event when it
// differs from the one recorded at the last start) and the first run ("first_run"
// event, start at login). Every report goes through the program-wide
// analytics reporter and is skipped when there is none. Main thread.
#include <string>
#include <string_view>

namespace velmora {

class defaults_store;
class save_settings_interface;

// The "upgrade_mode" of the "update" event: how this program is updated.
inline constexpr std::string_view app_update_mode = "linux_package";

// The application-update event "update" with {"from_version": from,
// "to_version": to, "upgrade_mode": app_update_mode, "action":
// app_update_mode + ".ok"}, bench id 4103.
void send_update_event(std::string const& from, std::string const& to);

// Compares the version stored under "CurrentVersion" ("" when none) with
// running, without regard to letter case. When they differ, sends
// send_update_event(stored, running) and then stores running. True when
// they differed (so on the very first start too: from "").
bool record_running_version(defaults_store& defaults, std::string const& running);

// The first run's part of building the core: the "first_run" event, then the
// "autostart" setting set to 1, which makes the core add the autostart entry.
void record_first_run(save_settings_interface& settings);

}  // namespace velmora
