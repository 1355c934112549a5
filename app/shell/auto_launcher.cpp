#include "app/shell/auto_launcher.hpp"

#include <string>

#include "app/shell/bundle_info.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/desktop_entry.hpp"
#include "core/base/atomic_file.hpp"

namespace velmora::auto_launcher {

std::filesystem::path entry_path() {
  return defaults_store::config_home() / "autostart" / "velmora.desktop";
}

bool is_auto_start_enabled() {
  std::string text;
  if (read_file(entry_path().string(), text, 64 * 1024)) return false;
  auto keys = desktop_entry_keys(text);
  return keys["Hidden"] != "true" && keys["X-GNOME-Autostart-enabled"] != "false";
}

bool ensure_auto_start(bool enable) {
  std::error_code ec;
  auto const path = entry_path();
  std::filesystem::remove(path, ec);
  if (ec) return false;
  if (!enable) return true;
  auto exec = desktop_exec_argument(program_path().string());
  if (!exec) return false;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string const text = "[Desktop Entry]\nType=Application\nName=" + bundle_info::app_name() +
                           "\nExec=" + *exec +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return !write_file_atomically(path.string(), text, 0600);
}

}  // namespace velmora::auto_launcher
