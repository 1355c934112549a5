// The upload of a ".torrent" file through the query API ("add-file").
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace libtorrent {

// Until the upload parser exists every upload fails the way an unreadable
// one does: 400 with the parser's unset error value.
bool velmora_webui::add_file(velmora::http_request& req, permissions_interface const* perms) {
  if (!perms || !perms->allow_add()) {
    send_forbidden(req);
    return true;
  }
  req.write("HTTP/1.1 400 Invalid Request (0)\r\n");
  add_cors_headers(req);
  req.write("Content-Length: 0\r\nConnection: close\r\n\r\n");
  return true;
}

}  // namespace libtorrent
