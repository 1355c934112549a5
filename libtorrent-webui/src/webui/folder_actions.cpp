// "list-dirs": the download folder and the space left on its volume.
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/webui/action_args.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

void velmora_webui::list_dirs(nlohmann::json& reply, std::string_view,
                              permissions_interface const*) {
  std::string const save_path = ctx_.settings ? ctx_.settings->get_str("save_path", ".") : ".";
  std::int64_t const free = free_disk_space(save_path);
  std::int64_t const mib = free < 0 ? 0 : free / 1048576;
  reply["download-dirs"] = nlohmann::json::array({{{"path", save_path}, {"available", mib}}});
}

}  // namespace velmora
