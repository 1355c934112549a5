#pragma once
// Tells whether the client of a running media request has closed its end of
// the connection, without reading from it, so that a stream waiting for
// pieces or paused gives up on a client that left. civetweb does not hand
// out a connection's socket: it is found once among the process's
// descriptors by its addresses, then only polled (never read, written or
// closed), and only while the request runs, when civetweb keeps it open.
#include <cstdint>
#include <string>

namespace velmora {

class http_request;

class stream_client_watch {
 public:
  // Use on the request's own thread while the request runs.
  explicit stream_client_watch(http_request const& req);

  // True once the peer has closed or reset the connection; false while it
  // is there or when the socket cannot be found.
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
