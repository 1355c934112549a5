#pragma once
// The interface every HTTP face of the program implements. The server offers
// each request to its handlers in registration order; the first one that
// claims it answers it.
#include <cstddef>
#include <span>

namespace velmora {

class http_request;

class http_handler {
 public:
  virtual ~http_handler() = default;

  // Handles one request. True when the request was this handler's and it has
  // answered it; false leaves the request to the next handler. Runs on a
  // server worker, many at once. An exception that escapes is answered by
  // the server (500, or the connection is aborted when bytes went out).
  virtual bool handle_http(velmora::http_request& req) = 0;

  // A websocket upgrade: true accepts it for this handler.
  virtual bool handle_websocket_connect(velmora::http_request& /*req*/) { return false; }

  // One websocket frame (bits: the frame's first byte). True keeps the
  // connection open.
  virtual bool handle_websocket_data(velmora::http_request& /*req*/, int /*bits*/,
                                     std::span<char const> /*data*/) {
    return false;
  }

  // Called after every request, whoever answered it. Read-only access.
  virtual void handle_end_request(velmora::http_request const& /*req*/) {}
};

}  // namespace velmora
