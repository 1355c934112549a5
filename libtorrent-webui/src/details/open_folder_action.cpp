// "opentorrent-folder": shows each selected torrent's folder in the file
// manager.
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/details/folder_opener.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

void velmora_webui::set_process_launcher(process_launcher launcher) {
  std::lock_guard lock(launcher_mutex_);
  process_launcher_ = std::move(launcher);
}

// The folder opens on the machine that runs the program, which the browser
// may not be: a folder that cannot be shown there is named in "message", so
// the web UI can say so instead of doing nothing visible.
void velmora_webui::open_torrent_folder(nlohmann::json& reply, std::string_view args,
                                        permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_open_folder()) return;
  process_launcher launch;
  {
    std::lock_guard lock(launcher_mutex_);
    launch = process_launcher_;
  }
  // Without a desktop, xdg-open starts and fails where nobody sees it.
  bool const desktop = launch || velmora::in_desktop_session();
  if (!launch) launch = velmora::spawn_program;
  std::string failed;
  for (auto const& st : get_selected_torrents(args)) {
    auto const ti = st.torrent_file.lock();
    if (!ti || ti->piece_length() <= 0) continue;
    std::string const folder = velmora::torrent_folder(st, *ti);
    auto const command = velmora::open_folder_command(folder);
    if (!command) {
      if (log_) log_->info("Not a folder to open");
      failed += (failed.empty() ? "" : ", ") + folder + " (not a folder yet)";
      continue;
    }
    if (!desktop) {
      failed += (failed.empty() ? "" : ", ") + folder;
      continue;
    }
    if (!launch(*command)) {
      if (log_) log_->error("Can't start {}", command->front());
      failed += (failed.empty() ? "" : ", ") + folder + " (no file manager could be started)";
    }
  }
  if (failed.empty()) return;
  reply["message"] = desktop ? "Cannot open " + failed
                             : "Cannot open " + failed +
                                   ": the computer running Velmora has no desktop to show it on";
}

}  // namespace velmora
