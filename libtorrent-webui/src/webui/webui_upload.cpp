// The upload of a ".torrent" file through the query API ("add-file").
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/torrent_upload.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

// Returns true when an error reply has been written here, false once the torrent is handed to the
// session; this method writes no reply in that case.
bool velmora_webui::add_file(velmora::http_request& req, permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_add()) {
    send_forbidden(req);
    return true;
  }
  // Without a settings store the dialog counts as wanted, the same as the default of 1.
  bool const dialog =
      ctx_.settings == nullptr || ctx_.settings->get_int("gui.show_add_torrent_dialog", 1) != 0;
  lt::add_torrent_params params =
      make_add_params(dialog ? velmora::dialog_add_value : velmora::normal_add_value);
  lt::error_code ec;
  if (!parse_torrent_upload(req, params, ec)) {
    if (ctx_.tasks != nullptr) ctx_.tasks->notify_add_torrent_error(ec.value());
    begin_reply(req, fmt::format("400 Invalid Request ({})", ec.value()));
    req.write("Content-Length: 0\r\nConnection: close\r\n\r\n");
    return true;
  }
  // The parameters' own info-hash field is empty for a parsed file: log the
  // torrent's.
  std::string const hash = velmora::torrent_key_hex(params.ti->info_hashes());
  // Moves params away, so the hash had to be taken before. The session adds the torrent later on
  // its own thread, and a failure there no longer changes the value returned here.
  ctx_.ses.async_add_torrent(std::move(params));
  if (log_) log_->info("Added torrent {}", hash);
  return false;
}

}  // namespace velmora
