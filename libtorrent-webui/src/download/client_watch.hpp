#pragma once
// Tells whether the client of a running request has closed its end of the
// connection, without reading from it, so that a worker waiting for torrent
// pieces can give up on a client that left. civetweb does not hand out a
// connection's socket: it is found once among the process's descriptors by
// its addresses and then only polled, never read, written or closed.
#include <cstdint>
#include <string>

struct mg_connection;

namespace velmora {

class download_client_watch {
 public:
  // Reads the connection's addresses; the socket is looked up at the first
  // gone() call. Use on the request's own thread while the request runs.
  explicit download_client_watch(mg_connection const* conn);

  // True once the peer has closed or reset the connection. False when the
  // socket cannot be found (then only the other ends apply).
  bool gone();

 private:
  std::string peer_address_;
  std::uint16_t peer_port_ = 0;
  std::uint16_t local_port_ = 0;
  int fd_ = -1;
  bool searched_ = false;
  bool gone_ = false;
};

}  // namespace velmora
