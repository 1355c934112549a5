#pragma once
// Sends report payloads over HTTP on the engine's io_context: one at once
// (send), or one freshly made on every tick of a periodic report
// (add_periodic). Failures are logged, never retried.
//
// Threads: create, add_periodic, send and stop may be called from any
// thread (the analytics reporter calls them under its own mutex); ticks and
// replies run on the io_context's thread. Always owned by shared_ptr.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/http_client.hpp"
#include "telemetry/reports/report_request.hpp"

namespace velmora {

// One report: where it goes, how, and with what.
class http_report_payload {
 public:
  virtual ~http_report_payload() = default;
  // The request body, or for a GET its query text.
  virtual std::string body() = 0;
  // The full request URL; "" when its endpoint is off (nothing is sent).
  virtual std::string url() = 0;
  // A short fixed name of the kind ("bench", "CFU", "GA").
  virtual char const* name() const = 0;
  // Whether the body carries the event fields "ec", "ea", "el" and "ev".
  virtual bool accepts_event_fields() const { return false; }
  // "GET" (empty body) or "POST".
  virtual std::string_view method() const = 0;
  // Stores the client id it carries and rebuilds what depends on it.
  virtual void set_client_id(std::string const& id) = 0;
};

// The ids a periodic report's payloads are made with.
struct http_report_user_context {
  std::string client_id;
  std::string local_id;
};

// Makes the payload of one tick; null sends nothing on that tick.
using http_report_factory =
    std::function<std::unique_ptr<http_report_payload>(std::error_code, http_report_user_context)>;

class http_report {
 public:
  struct options {
    // The whole request, redirects included.
    std::chrono::milliseconds timeout{5000};
    // Only loopback hosts are reached (VELMORA_LOOPBACK=1).
    bool loopback_only = false;
  };

  static std::shared_ptr<http_report> create(boost::asio::io_context& io,
                                             std::shared_ptr<net::resolver> resolver,
                                             std::shared_ptr<spdlog::logger> log, options o);
  ~http_report();
  http_report(http_report const&) = delete;
  http_report& operator=(http_report const&) = delete;

  // Ticks every `interval`, the first one interval from now, at a fixed
  // rate. False when stopping or when the timer cannot be made. Only the
  // first pending tick keeps this object alive.
  bool add_periodic(std::chrono::nanoseconds interval, http_report_factory factory,
                    http_report_user_context context);

  // Starts the payload's request without waiting for it. Throws
  // std::bad_weak_ptr once this object is being destroyed.
  net::request_handle send(http_report_payload& payload);

  // Ends every periodic report: its timers are cancelled and released, so
  // none outlives the io_context. Idempotent; sends still work.
  void stop();

 private:
  struct periodic;
  http_report(boost::asio::io_context& io, std::shared_ptr<net::resolver> resolver,
              std::shared_ptr<spdlog::logger> log, options o);
  static void on_timer(std::weak_ptr<http_report> weak, std::shared_ptr<periodic> p,
                       std::shared_ptr<http_report> first_owner, boost::system::error_code ec);
  void arm(std::shared_ptr<periodic> const& p, std::shared_ptr<http_report> owner);
  void on_response(std::error_code ec, net::response const& r);

  std::weak_ptr<http_report> self_;
  std::shared_ptr<spdlog::logger> log_;
  boost::asio::io_context& io_;
  std::shared_ptr<net::resolver> resolver_;
  options options_;
  // Asked once: the pieces (system, language, default browser) hardly
  // change while the program runs, and asking means reading files.
  std::string const user_agent_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards timers_ and every timer's state
  std::vector<std::shared_ptr<periodic>> timers_;
};

}  // namespace velmora
