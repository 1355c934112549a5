// The action table of the query API and its lookup. Actions are members of
// velmora_webui with the common shape; each row names one, several rows may
// share a member.
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace libtorrent {

std::span<velmora_webui::action_entry const> velmora_webui::action_table() {
  static constexpr action_entry table[] = {
      // The request handler answers "ping" itself before looking here; the
      // row serves callers that come through call_action (the relay).
      {"ping", &velmora_webui::ping},
  };
  return table;
}

bool velmora_webui::call_action(std::string_view name, nlohmann::json& reply,
                                std::string_view args, permissions_interface const* perms) {
  for (auto const& row : action_table()) {
    if (row.name != name) continue;
    (this->*row.handler)(reply, args, perms);
    return true;
  }
  return false;
}

void velmora_webui::ping(nlohmann::json& reply, std::string_view, permissions_interface const*) {
  reply["reply"] = "pong";
}

}  // namespace libtorrent
