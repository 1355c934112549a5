#pragma once
// What the requests of one server share with it: the stop flag, the bound
// port, the origins granted CORS access, the watch on request bodies and the
// gate of long requests. The server owns it; each request of that server
// holds a pointer to it for the length of its callback, so the request layer
// needs nothing of the server itself. Any thread: workers read it while the
// owner changes origins and limits.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libtorrent-webui/src/server/body_watch.hpp"
#include "libtorrent-webui/src/server/long_requests.hpp"

namespace velmora {

class request_services {
 public:
  // Starts with default_allowed_origins().
  request_services();

  // True once the owning server has begun to stop.
  bool is_stopping() const { return stopping_.load(); }
  void set_stopping(bool stopping) { stopping_.store(stopping); }
  // The first port the server listens on; 0 when not running.
  int bound_port() const { return bound_port_.load(); }
  void set_bound_port(int port) { bound_port_.store(port); }
  int exchange_bound_port(int port) { return bound_port_.exchange(port); }

  // Origins granted CORS access (exact, case-sensitive match). The list is
  // copied on change, so a change while requests run is safe.
  void set_allowed_origins(std::vector<std::string> origins);
  bool is_allowed_origin(std::string_view origin) const;

  body_watch& bodies() { return bodies_; }
  long_request_gate& long_requests() { return long_requests_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<int> bound_port_{0};
  mutable std::mutex origins_mutex_;  // guards origins_ (the pointer)
  std::shared_ptr<std::vector<std::string> const> origins_;
  body_watch bodies_;
  long_request_gate long_requests_;
};

}  // namespace velmora
