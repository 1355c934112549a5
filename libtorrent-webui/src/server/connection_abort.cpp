/*
 * Finds a connection's socket by its peer address and ports at the moment of the abort and shuts
 * down both directions, which ends blocked reads but leaves the descriptor open.
 */
#include "libtorrent-webui/src/server/connection_abort.hpp"

#include <sys/socket.h>

#include <utility>

#include "libtorrent-webui/src/server/socket_lookup.hpp"

namespace velmora {

bool shutdown_socket_by_addresses(std::string const& peer_address, std::uint16_t peer_port,
                                  std::uint16_t local_port) {
  int const fd = find_connection_socket(peer_address, peer_port, local_port);
  return fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0;
}

connection_abort_handle::connection_abort_handle(std::string peer_address, std::uint16_t peer_port,
                                                 std::uint16_t local_port)
    : peer_address_(std::move(peer_address)), peer_port_(peer_port), local_port_(local_port) {}

bool connection_abort_handle::abort() {
  std::lock_guard lock(mutex_);
  if (aborted_) return true;
  if (!live_) return false;
  // A failed attempt leaves aborted_ false, so a later call looks again.
  aborted_ = shutdown_socket_by_addresses(peer_address_, peer_port_, local_port_);
  return aborted_;
}

bool connection_abort_handle::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void connection_abort_handle::release() {
  // Waits for an abort in progress, so no shutdown can start once this returns.
  std::lock_guard lock(mutex_);
  live_ = false;
}

}  // namespace velmora
