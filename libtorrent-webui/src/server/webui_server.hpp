#pragma once
// The program's local HTTP server: civetweb under a thin layer of ours. It
// keeps the handlers in registration order and offers each request to them
// in turn; the first that claims a request answers it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"

struct mg_connection;
struct mg_context;

namespace velmora {

class webui_server {
 public:
  // log: where failed requests are reported; the default logger when null.
  explicit webui_server(std::shared_ptr<spdlog::logger> log = nullptr);
  ~webui_server();
  webui_server(webui_server const&) = delete;
  webui_server& operator=(webui_server const&) = delete;

  // Stops a running server, then listens on port, port+1 and port+2 ("s"
  // ports with the certificate when one is given). When that fails it moves
  // up by one, for twelve attempts in all. Port 0 listens on one port the
  // system picks. Success shows in is_running() and bound_port().
  void start(int port, std::optional<std::string> const& certificate, int thread_count);
  // Sets is_stopping() first, then stops civetweb, which returns once all
  // its threads have ended. Does nothing when not running.
  void stop();

  bool is_running() const { return context_.load() != nullptr; }
  bool is_stopping() const { return services_.is_stopping(); }
  // The first port of the current or last start attempt.
  int port() const { return port_.load(); }
  // The first port actually listened on; 0 when not running.
  int bound_port() const { return services_.bound_port(); }

  // The list is copied on change, so a change while requests run is safe;
  // the handlers themselves must outlive the server's run.
  void add_handler(http_handler* handler);
  void remove_handler(http_handler* handler);

  // Origins granted CORS access (exact, case-sensitive match).
  void set_allowed_origins(std::vector<std::string> origins) {
    services_.set_allowed_origins(std::move(origins));
  }
  bool is_allowed_origin(std::string_view origin) const {
    return services_.is_allowed_origin(origin);
  }

  // The address to listen on; empty means every interface. The default is
  // 127.0.0.1 while the program runs on loopback, else every interface.
  // Takes effect at the next start.
  void set_bind_address(std::string address);

  // Request bodies: how slowly they may arrive (any thread, for bodies that
  // begin after the call), and the watch that cuts them (workers).
  void set_body_limits(velmora::body_limits limits) { services_.bodies().set_limits(limits); }
  velmora::body_watch& bodies() { return services_.bodies(); }

  // The shares of the workers for transfers and piece waits. Each start sets
  // them from its thread count (long_request_limits::for_workers) unless
  // limits were given here; those take effect at once and are kept.
  void set_long_request_limits(velmora::long_request_limits limits);
  velmora::long_request_gate& long_requests() { return services_.long_requests(); }
  // What its requests share with the server (see request_services.hpp).
  velmora::request_services& services() { return services_; }

  // civetweb callbacks. They find the server through the request's
  // user-data pointer and let no exception out.
  static int begin_request(mg_connection* conn);
  static void end_request(mg_connection const* conn, int status);
  static int log_message(mg_connection const* conn, char const* message);
  static int websocket_connect(mg_connection const* conn, void* server);
  static int websocket_data(mg_connection* conn, int bits, char* data, std::size_t length,
                            void* server);

 private:
  using handler_list = std::vector<http_handler*>;
  std::shared_ptr<handler_list const> handlers() const;
  bool dispatch(velmora::http_request& req);
  void stop_locked();
  mg_context* try_start(int first_port, std::optional<std::string> const& certificate,
                        int thread_count);

  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex handlers_mutex_;  // guards handlers_ (the pointer)
  std::shared_ptr<handler_list const> handlers_;

  std::mutex lifecycle_mutex_;  // serialises start and stop; guards bind_address_, long_limits_
  std::optional<std::string> bind_address_;                  // unset: decided at each start
  std::optional<velmora::long_request_limits> long_limits_;  // unset: from the thread count
  velmora::request_services services_;
  std::atomic<mg_context*> context_{nullptr};
  std::atomic<int> port_{0};
};

}  // namespace velmora
