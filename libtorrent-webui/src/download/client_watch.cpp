#include "libtorrent-webui/src/download/client_watch.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

namespace velmora {
namespace {

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::uint16_t port_of(sockaddr_storage const& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in const&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 const&>(sa).sin6_port);
  return 0;
}

// The address as text in the form civetweb reports it.
std::string address_text(sockaddr_storage const& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(sa).sin_addr, buf, sizeof buf);
  else if (sa.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(sa).sin6_addr, buf, sizeof buf);
  return buf;
}

bool matches(int fd, std::string const& peer_address, std::uint16_t peer_port,
             std::uint16_t local_port) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (port_of(peer) != peer_port) return false;
  sockaddr_storage local{};
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  if (port_of(local) != local_port) return false;
  return address_text(peer) == peer_address;
}

// The descriptor of this process's TCP socket with that peer and local
// port; -1 when there is none.
int find_socket_by_addresses(std::string const& peer_address, std::uint16_t peer_port,
                             std::uint16_t local_port) {
  std::unique_ptr<DIR, dir_closer> dir(::opendir("/proc/self/fd"));
  if (!dir) return -1;
  // The descriptor table is finite; the bound only guards against a listing
  // that never ends.
  for (int i = 0; i < 1 << 20; ++i) {
    dirent const* e = ::readdir(dir.get());
    if (!e) break;
    char* end = nullptr;
    long const fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 0) continue;
    if (fd == ::dirfd(dir.get())) continue;
    if (matches(static_cast<int>(fd), peer_address, peer_port, local_port))
      return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace

download_client_watch::download_client_watch(mg_connection const* conn) {
  mg_request_info const* info = conn ? ::mg_get_request_info(conn) : nullptr;
  if (!info) {
    searched_ = true;  // nothing to look for
    return;
  }
  peer_address_ = info->remote_addr;
  peer_port_ = static_cast<std::uint16_t>(info->remote_port);
  local_port_ = static_cast<std::uint16_t>(info->server_port);
}

bool download_client_watch::gone() {
  if (gone_) return true;
  if (!searched_) {
    searched_ = true;
    fd_ = find_socket_by_addresses(peer_address_, peer_port_, local_port_);
  }
  if (fd_ < 0) return false;
  // civetweb keeps the descriptor open until the request ends, so it still
  // names this connection. A peer's FIN or RST shows without reading.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    gone_ = true;
  return gone_;
}

}  // namespace velmora
