// The torrent list of the query API.
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace libtorrent {

// Until the list rows are built, a list request only counts as the web UI
// being seen.
void velmora_webui::list(nlohmann::json& /*reply*/, std::string_view /*args*/,
                         permissions_interface const* perms) {
  if (!perms || !perms->allow_list()) return;
  mark_ui_active();
}

void velmora_webui::list_extras(nlohmann::json&, std::string_view, permissions_interface const*) {}

}  // namespace libtorrent
