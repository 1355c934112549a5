/*
 * Walks the process's open descriptors in /proc/self/fd and returns the first stream socket whose
 * peer address, peer port and local port all match. The number returned is borrowed: it is not
 * duplicated here, and once the connection closes the system may give it to something else.
 */
#include "libtorrent-webui/src/server/socket_lookup.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>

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
  // Zeroed so that another address family yields an empty text, which cannot match because an
  // empty peer_address is turned away earlier.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(sa).sin_addr, buf, sizeof buf);
  else if (sa.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(sa).sin6_addr, buf, sizeof buf);
  return buf;
}

bool matches(int fd, std::string_view peer_address, std::uint16_t peer_port,
             std::uint16_t local_port) {
  int type = 0;
  socklen_t len = sizeof type;
  // Fails for descriptors that are not sockets, such as files and pipes, and sorts out datagram
  // sockets.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (port_of(peer) != peer_port) return false;
  sockaddr_storage local{};
  // The previous call overwrote len with the size it filled in, so it is set again.
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  if (port_of(local) != local_port) return false;
  // Compared as text, so peer_address must be spelled the way inet_ntop writes it.
  return address_text(peer) == peer_address;
}

}  // namespace

int find_connection_socket(std::string_view peer_address, std::uint16_t peer_port,
                           std::uint16_t local_port) {
  if (peer_address.empty()) return -1;
  std::unique_ptr<DIR, dir_closer> dir(::opendir("/proc/self/fd"));
  if (!dir) return -1;
  // The listing includes the descriptor opened for reading it, which the loop skips.
  int const own = ::dirfd(dir.get());
  // The descriptor table is finite; the bound only guards against a listing
  // that never ends.
  for (int i = 0; i < 1 << 20; ++i) {
    dirent const* e = ::readdir(dir.get());
    if (e == nullptr) break;
    char* end = nullptr;
    long const fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    if (matches(static_cast<int>(fd), peer_address, peer_port, local_port))
      return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace velmora
