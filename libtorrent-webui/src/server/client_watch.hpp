#pragma once
// Tells whether the client of a running request has closed its end of the
// connection, without reading from it, so that a worker waiting for torrent
// pieces (a download or a media stream) can give up on a client that left.
// The socket is found once, when the watch is made, and then only polled:
// never read, written or closed. civetweb keeps the descriptor open until
// the request ends, so it names this connection as long as the request runs.
#include <cstdint>

struct mg_connection;

namespace velmora {

class client_watch {
 public:
  // Looks the socket up at once: a client that resets the connection later
  // takes the socket's peer address with it, and could no longer be found.
  // Make it on the request's thread before anything is awaited.
  explicit client_watch(mg_connection const* conn);

  // True once the peer has closed or reset the connection; false while it is
  // there or when the socket could not be found.
  bool gone();

 private:
  int fd_ = -1;
  bool gone_ = false;
};

}  // namespace velmora
