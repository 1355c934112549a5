#pragma once
// Starting at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/velmora.desktop, and the "autostart" setting
// kept in line with it. Any thread: every change of the entry and every
// check of it against the setting run under one process-wide lock, so a
// check never sees the gap of a replacement nor undoes a change that is
// being made.
#include <filesystem>

namespace velmora {
class save_settings_interface;
}

namespace velmora::auto_launcher {

std::filesystem::path entry_path();

// On: the entry exists and neither hides itself ("Hidden=true") nor is
// switched off ("X-GNOME-Autostart-enabled=false").
bool is_auto_start_enabled();

// Removes an existing entry (when that fails, nothing more happens), then,
// when enable is set, writes a fresh one that starts this program. True when
// the entry is now as asked.
bool ensure_auto_start(bool enable);

// The entry is what counts: when the integer setting "autostart" (0 when
// unset) does not say what is_auto_start_enabled() says, the setting is set
// to that (0 or 1), which makes the core apply it again through
// ensure_auto_start. A user who removes or hides the entry in the desktop's
// settings so turns the setting off. The shell calls this about once a
// second on the main loop. True when the setting was changed.
bool verify_auto_start(save_settings_interface& settings);

}  // namespace velmora::auto_launcher
