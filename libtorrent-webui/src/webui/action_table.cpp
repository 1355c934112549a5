// The action table of the query API and its lookup. Actions are members of
// velmora_webui with the common shape; several rows may share a member. A
// row whose member is not built yet holds nullptr and answers as a name that
// is not in the table (the "unknown action" notice).
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

std::span<velmora_webui::action_entry const> velmora_webui::action_table() {
  using w = velmora_webui;
  static constexpr action_entry table[] = {
      {"start", &w::start},
      {"forcestart", &w::force_start},
      {"stop", &w::stop},
      {"pause", &w::stop},
      {"unpause", &w::start},
      {"queueup", &w::queue_up},
      {"queuedown", &w::queue_down},
      {"queuetop", &w::queue_top},
      {"queuebottom", &w::queue_bottom},
      {"getfiles", &w::get_files},
      {"getpeers", &w::get_peers},
      {"getprops", &w::get_props},
      {"recheck", &w::recheck},
      {"remove", &w::remove},
      {"setprio", &w::set_priority},
      {"getsettings", &w::get_settings},
      {"setsetting", &w::set_setting},
      {"add-url", &w::add_url_action},
      {"removedata", &w::remove_data},
      {"list-dirs", &w::list_dirs},
      {"rss-update", nullptr},
      {"rss-remove", nullptr},
      {"filter-update", nullptr},
      {"filter-remove", nullptr},
      {"removetorrent", &w::remove},
      {"removedatatorrent", &w::remove_data},
      {"getversion", &w::get_version},
      {"opentorrent-folder", &w::open_torrent_folder},
      {"notify", &w::notify},
      {"check_registration", &w::check_registration},
      {"reregister", &w::reregister},
      {"restart", &w::restart},
      {"verify-path", &w::verify_path},
      {"show-fs-picker", &w::show_fs_picker},
      {"foldercontents", &w::folder_contents},
      {"available_drives", &w::available_drives},
      {"folder-size", &w::folder_size},
      {"commit-torrent", &w::commit_torrent},
      {"discard-torrent", &w::remove},
      {"create-torrent", &w::create_torrent},
      {"magnet-link", &w::magnet_link},
      // The request handler answers "ping" itself before looking here; the
      // row serves callers that come through call_action (the relay).
      {"ping", &w::ping},
  };
  return table;
}

bool velmora_webui::call_action(std::string_view name, nlohmann::json& reply, std::string_view args,
                                permissions_interface const* perms) {
  for (auto const& row : action_table()) {
    if (row.name != name) continue;
    if (row.handler == nullptr) return false;
    (this->*row.handler)(reply, args, perms);
    return true;
  }
  return false;
}

void velmora_webui::ping(nlohmann::json& reply, std::string_view, permissions_interface const*) {
  reply["reply"] = "pong";
}

}  // namespace velmora
