// "opentorrent-folder": shows each selected torrent's folder in the file
// manager.
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/details/folder_opener.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace libtorrent {

void velmora_webui::set_process_launcher(process_launcher launcher) {
  std::lock_guard lock(launcher_mutex_);
  process_launcher_ = std::move(launcher);
}

void velmora_webui::open_torrent_folder(nlohmann::json&, std::string_view args,
                                        permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_open_folder()) return;
  process_launcher launch;
  {
    std::lock_guard lock(launcher_mutex_);
    launch = process_launcher_;
  }
  if (!launch) launch = velmora::spawn_program;
  for (auto const& st : get_selected_torrents(args)) {
    auto const ti = st.torrent_file.lock();
    if (!ti || ti->piece_length() <= 0) continue;
    auto const command = velmora::open_folder_command(velmora::torrent_folder(st, *ti));
    if (!command) {
      if (log_) log_->info("Not a folder to open");
      continue;
    }
    if (!launch(*command) && log_) log_->error("Can't start {}", command->front());
  }
}

}  // namespace libtorrent
