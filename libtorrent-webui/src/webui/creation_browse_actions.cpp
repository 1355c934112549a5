// The table's rows for torrent creation, magnet links, folder browsing and
// restart: thin members over the actions in create/ and browse/, which check
// their own rights.
#include <libtorrent/session.hpp>

#include "libtorrent-webui/src/browse/browse_actions.hpp"
#include "libtorrent-webui/src/create/create_torrent_action.hpp"
#include "libtorrent-webui/src/create/magnet_link_action.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

// Fills an environment for the creation action, so that action needs the session and two callbacks
// but not this class. Both callbacks capture this and must not be called after this object is
// gone.
void velmora_webui::create_torrent(nlohmann::json& reply, std::string_view args,
                                   permissions_interface const* perms) {
  // The add parameters are passed as a callback rather than a value: make_add_params runs only if
  // the action asks for them, so a call that is refused first builds none.
  velmora::create_torrent_env env{.ses = ctx_.ses,
                                  .make_add_params = [this] { return make_add_params(43); },
                                  .stopping =
                                      [this] {
                                        // Fetched again at each call instead of being captured
                                        // once. Null counts as not stopping, so work goes on while
                                        // no services are set.
                                        auto* s = last_services();
                                        return s != nullptr && s->is_stopping();
                                      }};
  velmora::create_torrent_action(reply, args, perms, env);
}

void velmora_webui::magnet_link(nlohmann::json& reply, std::string_view args,
                                permissions_interface const* perms) {
  // The history is optional in the context, but the action takes it by reference. Without one the
  // call returns here and the reply stays as it was.
  if (ctx_.history == nullptr) return;
  velmora::magnet_link_action(reply, args, perms, *ctx_.history);
}

void velmora_webui::verify_path(nlohmann::json& reply, std::string_view args,
                                permissions_interface const* perms) {
  // The task handler is optional and is handed on as it is, null included. What a missing one
  // means is left to the action, here and in the members below.
  velmora::verify_path_action(reply, args, perms, ctx_.tasks);
}

void velmora_webui::show_fs_picker(nlohmann::json& reply, std::string_view args,
                                   permissions_interface const* perms) {
  velmora::show_fs_picker_action(reply, args, perms, ctx_.tasks);
}

void velmora_webui::folder_contents(nlohmann::json& reply, std::string_view args,
                                    permissions_interface const* perms) {
  velmora::folder_contents_action(reply, args, perms, ctx_.tasks);
}

void velmora_webui::available_drives(nlohmann::json& reply, std::string_view args,
                                     permissions_interface const* perms) {
  velmora::available_drives_action(reply, args, perms, ctx_.tasks);
}

void velmora_webui::folder_size(nlohmann::json& reply, std::string_view args,
                                permissions_interface const* perms) {
  // Only the stop test is set here; anything else in bounds keeps the type's own default.
  velmora::folder_size_bounds bounds;
  bounds.stopping = [this] {
    auto* s = last_services();
    return s != nullptr && s->is_stopping();
  };
  velmora::folder_size_action(reply, args, perms, ctx_.tasks, bounds);
}

void velmora_webui::restart(nlohmann::json& reply, std::string_view args,
                            permissions_interface const* perms) {
  velmora::restart_action(reply, args, perms, ctx_.tasks);
}

}  // namespace velmora
