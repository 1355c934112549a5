#pragma once
// Sends report payloads over HTTP on the engine's io_context: one at once
// (send), or one freshly made on every tick of a periodic report
// (add_periodic). Requests go out one at a time, in the order they were
// made: the next starts once the one before has its answer or has failed,
// so the report service sees them in that order (the final "shutdown" after
// the final legacy ping). At most options::max_queued wait; a send beyond
// that is dropped with an error line. Failures are logged, never retried.
//
// Threads: create, add_periodic, send and stop may be called from any
// thread (the analytics reporter calls them under its own mutex); ticks and
// replies run on the io_context's thread. Always owned by shared_ptr.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Sends waiting behind the one in flight.
    std::size_t max_queued = 256;
  };

  static std::shared_ptr<http_report> create(boost::asio::io_context& io,
                                             std::shared_ptr<net::resolver> resolver,
                                             std::shared_ptr<spdlog::logger> log, options o);
  ~http_report();  // NOLINT(bugprone-exception-escape): see its definition
  http_report(http_report const&) = delete;
  http_report& operator=(http_report const&) = delete;

  // Ticks every `interval`, the first one interval from now, at a fixed
  // rate. False when stopping or when the timer cannot be made. Only the
  // first pending tick keeps this object alive.
  bool add_periodic(std::chrono::nanoseconds interval, http_report_factory factory,
                    http_report_user_context context);

  // Queues the payload's request and returns without waiting for it; an
  // empty handle when its endpoint is off or the queue is full. Throws
  // std::bad_weak_ptr once this object is being destroyed.
  net::request_handle send(http_report_payload& payload);

  // Ends every periodic report: its timers are cancelled and released, so
  // none outlives the io_context. Idempotent. Sends still work, but what is
  // queued must be under way within one request time-out from the first
  // stop; what is not is dropped, so that the sends still waiting hold the
  // engine's shutdown no longer than one request would.
  void stop();

  // Waits until no request is queued or in flight, or until `until`; true
  // when idle. Never on the io_context's thread (its answers end the wait).
  bool wait_idle(std::chrono::steady_clock::time_point until);

 private:
  struct periodic;
  struct queued;
  http_report(boost::asio::io_context& io, std::shared_ptr<net::resolver> resolver,
              std::shared_ptr<spdlog::logger> log, options o);
  static void on_timer(std::weak_ptr<http_report> const& weak, std::shared_ptr<periodic> const& p,
                       std::shared_ptr<http_report> first_owner, boost::system::error_code ec);
  void arm(std::shared_ptr<periodic> const& p, std::shared_ptr<http_report> owner);
  void on_response(std::error_code ec, net::response const& r);
  // On the io_context: starts the first queued request, or marks the
  // sender idle.
  void send_next();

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

  std::mutex send_mutex_;  // guards the members below
  std::deque<queued> queue_;
  bool sending_ = false;          // a request is in flight or send_next is posted
  std::condition_variable idle_;  // sending_ became false
  // Set by the first stop: queued requests start before it or not at all.
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
};

}  // namespace velmora
