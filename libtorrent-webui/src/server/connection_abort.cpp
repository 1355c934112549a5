#include "libtorrent-webui/src/server/connection_abort.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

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

// The peer's address as text in the form civetweb reports it.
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
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return false;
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

}  // namespace

bool shutdown_socket_by_addresses(std::string const& peer_address, std::uint16_t peer_port,
                                  std::uint16_t local_port) {
  std::unique_ptr<DIR, dir_closer> dir(::opendir("/proc/self/fd"));
  if (!dir) return false;
  int const own = ::dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    long const fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    if (!matches(static_cast<int>(fd), peer_address, peer_port, local_port)) continue;
    return ::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
  }
  return false;
}

connection_abort_handle::connection_abort_handle(std::string peer_address,
                                                 std::uint16_t peer_port,
                                                 std::uint16_t local_port)
    : peer_address_(std::move(peer_address)), peer_port_(peer_port), local_port_(local_port) {}

bool connection_abort_handle::abort() {
  std::lock_guard lock(mutex_);
  if (aborted_) return true;
  if (!live_) return false;
  aborted_ = shutdown_socket_by_addresses(peer_address_, peer_port_, local_port_);
  return aborted_;
}

bool connection_abort_handle::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void connection_abort_handle::release() {
  std::lock_guard lock(mutex_);
  live_ = false;
}

}  // namespace velmora
