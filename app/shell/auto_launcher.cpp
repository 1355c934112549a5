#include "app/shell/auto_launcher.hpp"

#include <mutex>
#include <string>

#include "app/shell/bundle_info.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/desktop_entry.hpp"
#include "core/base/atomic_file.hpp"
#include "core/settings/save_settings_interface.hpp"

namespace velmora::auto_launcher {
namespace {

// Guards the entry file. Recursive: a check that changes the setting has the
// core call ensure_auto_start on the same thread.
std::recursive_mutex& entry_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace

std::filesystem::path entry_path() {
  return defaults_store::config_home() / "autostart" / "velmora.desktop";
}

bool is_auto_start_enabled() {
  std::lock_guard lock(entry_mutex());
  std::string text;
  if (read_file(entry_path().string(), text, 64 * 1024)) return false;
  auto keys = desktop_entry_keys(text);
  return keys["Hidden"] != "true" && keys["X-GNOME-Autostart-enabled"] != "false";
}

bool ensure_auto_start(bool enable) {
  std::lock_guard lock(entry_mutex());
  std::error_code ec;
  auto const path = entry_path();
  std::filesystem::remove(path, ec);
  if (ec) return false;
  if (!enable) return true;
  auto exec = desktop_exec_argument(program_path().string());
  if (!exec) return false;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string const text = "[Desktop Entry]\nType=Application\nName=" + bundle_info::app_name() +
                           "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return !write_file_atomically(path.string(), text, 0600);
}

bool verify_auto_start(save_settings_interface& settings) {
  // Held across the setting's change: a change made meanwhile on another
  // thread (the web UI's setting) stores its value first and then waits here
  // to apply it, so it is applied last and the next check adopts it.
  std::lock_guard lock(entry_mutex());
  bool const current = settings.get_int("autostart", 0) != 0;
  bool const enabled = is_auto_start_enabled();
  if (current == enabled) return false;
  settings.set_int("autostart", enabled ? 1 : 0);
  return true;
}

}  // namespace velmora::auto_launcher
