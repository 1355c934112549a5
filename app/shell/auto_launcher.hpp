#pragma once
// Starting at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/velmora.desktop. Any thread (file operations
// only).
#include <filesystem>

namespace velmora::auto_launcher {

std::filesystem::path entry_path();

// On: the entry exists and neither hides itself ("Hidden=true") nor is
// switched off ("X-GNOME-Autostart-enabled=false").
bool is_auto_start_enabled();

// Removes an existing entry (when that fails, nothing more happens), then,
// when enable is set, writes a fresh one that starts this program. True when
// the entry is now as asked.
bool ensure_auto_start(bool enable);

}  // namespace velmora::auto_launcher
