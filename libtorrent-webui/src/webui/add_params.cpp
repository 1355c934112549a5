// The engine's add parameters shared by every add of the web UI (upload,
// URL, created torrents): where the torrent goes and whether it starts.
#include "core/engine/add_tags.hpp"
#include "core/paths/downloads_folder.hpp"
#include "core/paths/paths.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

lt::add_torrent_params velmora_webui::make_add_params(int tag) const {
  lt::add_torrent_params p;
  bool const dialog = tag == velmora::dialog_add_value;
  if (dialog)
    p.userdata = velmora::make_client_data(velmora::tag_dialog_add);
  else if (tag == velmora::normal_add_value)
    p.userdata = velmora::make_client_data(velmora::tag_normal_add);

  // Exactly these flags, none of the engine's other defaults (paused,
  // auto-managed, ...). need_save_resume stands for what libtorrent 1.2 did
  // without a flag: a new torrent needs saving. Without it the resume
  // store's first request finds nothing modified and a new torrent would
  // have no row until it changes.
  p.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::need_save_resume;
  if (dialog) {
    // Waits in the temporary folder, running but fetching no payload,
    // until the add dialog commits or discards it.
    p.save_path = temp_folder_path();
    p.flags |= lt::torrent_flags::upload_mode;
  } else {
    p.save_path = ctx_.settings ? ctx_.settings->get_str("save_path", ".") : ".";
    // Straight into the default downloads folder: made when missing. A
    // failure is left to the engine, whose file error names the folder.
    velmora::make_default_downloads_folder(p.save_path);
    bool const start_paused = ctx_.settings && ctx_.settings->get_int("start_paused", 0) != 0;
    p.flags |= start_paused ? lt::torrent_flags::paused : lt::torrent_flags::auto_managed;
  }
  return p;
}

}  // namespace velmora
