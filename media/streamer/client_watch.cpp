/*
 * Finds a request's client socket among the process's open descriptors and polls it to learn
 * whether the peer hung up. The constructor copies the peer's address and both ports from
 * civetweb's request info. The first gone() scans /proc/self/fd for a stream socket with those
 * three values and keeps its number. Later calls only poll that descriptor, and once the answer is
 * true it stays true.
 */
#include "media/streamer/client_watch.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "libtorrent-webui/src/server/http_request.hpp"

namespace velmora {
namespace {

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Ports come back in host byte order, ready to compare with the stored ones; other address
// families give 0.
std::uint16_t port_of(sockaddr_storage const& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in const&>(sa).sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 const&>(sa).sin6_port);
  return 0;
}

std::string address_text(sockaddr_storage const& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(sa).sin_addr, buf, sizeof buf);
  else if (sa.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(sa).sin6_addr, buf, sizeof buf);
  return buf;
}

// SO_TYPE fails on descriptors that are not sockets, which drops files and pipes first;
// getpeername() then fails on listening sockets, which have no peer. The address is compared as
// text, so it must be spelled the way civetweb reports it.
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
  // getpeername() overwrote len with the size of the peer's address, so it is set back to the full
  // buffer.
  len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  if (port_of(local) != local_port) return false;
  return address_text(peer) == peer_address;
}

int find_socket(std::string const& peer_address, std::uint16_t peer_port, std::uint16_t local_port) {
  std::unique_ptr<DIR, dir_closer> dir(::opendir("/proc/self/fd"));
  if (!dir) return -1;
  // The open listing shows its own descriptor too, and that one is closed when this function
  // returns.
  int const own = ::dirfd(dir.get());
  // The descriptor table is finite; the bound guards against a listing that
  // never ends.
  for (int i = 0; i < (1 << 20); ++i) {
    dirent const* e = ::readdir(dir.get());
    if (e == nullptr) break;
    char* end = nullptr;
    long const fd = std::strtol(e->d_name, &end, 10);
    // "17" parses whole and gives 17; "." and ".." have no digits and are skipped.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    if (matches(static_cast<int>(fd), peer_address, peer_port, local_port))
      return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace

stream_client_watch::stream_client_watch(http_request const& req) {
  // The real peer, whatever address the checks were told to see.
  mg_request_info const* info =
      req.native_connection() ? ::mg_get_request_info(req.native_connection()) : nullptr;
  if (info == nullptr) {
    searched_ = true;  // nothing to look for
    return;
  }
  peer_address_ = info->remote_addr;
  peer_port_ = static_cast<std::uint16_t>(info->remote_port);
  local_port_ = static_cast<std::uint16_t>(info->server_port);
}

bool stream_client_watch::gone() {
  if (gone_) return true;
  if (!searched_) {
    // Set before the search, so a failed one is not repeated: fd_ stays -1 and later calls answer
    // false.
    searched_ = true;
    if (!peer_address_.empty()) fd_ = find_socket(peer_address_, peer_port_, local_port_);
  }
  if (fd_ < 0) return false;
  // POLLRDHUP has to be requested, while POLLHUP and POLLERR are reported regardless. The zero
  // timeout makes poll() return at once, and a poll that fails or reports nothing leaves the
  // answer false.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone_ = true;
  return gone_;
}

}  // namespace velmora
