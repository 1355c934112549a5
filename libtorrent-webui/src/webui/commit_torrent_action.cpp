// The add dialog's second step ("commit-torrent"): a torrent that waits in
// the temporary folder, in upload mode, moves to the folder the user chose,
// is checked there, and starts or stays paused.
#include <mutex>

#include <libtorrent/torrent_handle.hpp>

#include "core/paths/downloads_folder.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/webui/action_args.hpp"
#include "libtorrent-webui/src/webui/torrent_call.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {
namespace {

// Two commits never interleave their per-torrent call sequences.
std::mutex commit_mutex;

}  // namespace

void velmora_webui::commit_torrent(nlohmann::json& reply, std::string_view args,
                                   permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_add()) return;
  auto const parsed = parse_query_args(args);
  auto const path = parsed.find("save_path");
  // A fresh account may have no downloads folder yet: the default one is
  // made here; a failure shows as the folder not being writable.
  if (path != parsed.end()) velmora::make_default_downloads_folder(path->second);
  if (path == parsed.end() || path->second.empty() || !is_folder_writable(path->second)) {
    reply["messages"].push_back({{"code", 2}});
    return;
  }
  std::string const& save_path = path->second;
  auto const start_arg = parsed.find("start");
  bool const start = start_arg != parsed.end() && setting_value_to_bool(start_arg->second);

  auto const selected = get_selected_torrents(args);
  std::lock_guard lock(commit_mutex);
  for (auto const& st : selected) {
    velmora::call_on_torrent([&] {
      auto const& h = st.handle;
      h.move_storage(save_path, lt::move_flags_t::dont_replace);
      h.force_recheck();
      if (start)
        h.set_flags(lt::torrent_flags::auto_managed);
      else
        h.pause();
      h.unset_flags(lt::torrent_flags::upload_mode);
    });
  }
}

}  // namespace velmora
