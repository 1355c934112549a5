// Whether the program is the default handler for ".torrent" files and
// "magnet" links, and taking that role over.
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

void velmora_webui::check_registration(nlohmann::json& reply, std::string_view,
                                       permissions_interface const*) {
  bool const registered = ctx_.tasks != nullptr && ctx_.tasks->is_default_handler();
  reply["check"] = {{"result", registered ? "registered" : "unregistered"}};
}

// Taking the role changes the system's configuration: a read-only account
// may not (the settings right that is not about one setting decides).
void velmora_webui::reregister(nlohmann::json& reply, std::string_view,
                               permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_setsetting(-1)) return;
  bool const ok = ctx_.tasks != nullptr && ctx_.tasks->make_default_handler();
  reply["reregister"] = {{"result", ok ? "success" : "failure"}};
}

}  // namespace velmora
