#include "libtorrent-webui/src/server/client_watch.hpp"

#include <civetweb.h>
#include <poll.h>

#include "libtorrent-webui/src/server/socket_lookup.hpp"

namespace velmora {

client_watch::client_watch(mg_connection const* conn) {
  // The real peer, whatever address the request's checks were told to see.
  mg_request_info const* info = conn ? ::mg_get_request_info(conn) : nullptr;
  if (info == nullptr || info->remote_addr[0] == '\0') return;
  fd_ = find_connection_socket(info->remote_addr, static_cast<std::uint16_t>(info->remote_port),
                               static_cast<std::uint16_t>(info->server_port));
}

bool client_watch::gone() {
  if (gone_) return true;
  if (fd_ < 0) return false;
  // A peer's FIN or RST shows without reading.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    gone_ = true;
  return gone_;
}

}  // namespace velmora
