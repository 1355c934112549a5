#pragma once
// The one way every subsystem reports usage: named events with a JSON body
// (sent as bench pings), GA events, and the legacy check-for-update ping,
// on demand and as a periodic report. Every report carries a client id: the
// one the web UI stores, or, when none is stored within about a minute, a
// local id derived from the installation's uid. Reports made before any id
// is known wait in a queue and go out in order once one is found.
//
// One reporter per process, reached through instance() (empty until the
// shell stores it; a caller that finds it empty sends nothing).
//
// Threads: every public operation may be called from any thread; one mutex
// serialises them and the id-check tick. Lock order: this reporter's mutex,
// then http_report's, then the core's store (read through the session), so
// nothing may call the reporter while holding the store's lock. Requests
// complete later on the engine's network thread without this mutex.
#include <boost/asio/steady_timer.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/config.hpp"
#include "telemetry/analytics/analytics_session.hpp"
#include "telemetry/reports/http_report.hpp"
#include "telemetry/reports/report_endpoints.hpp"

namespace velmora {

class analytics_reporter {
 public:
  struct options {
    // Endpoints, tracking id and loopback mode.
    velmora::config settings = velmora::current_config();
    // Between two lookups of the web UI's client id; the sixth tick adopts
    // the local id.
    std::chrono::milliseconds id_check_period = settings.report_id_check;
    // Each report request as a whole.
    std::chrono::milliseconds request_timeout{5000};
    // The unit of configure_periodic.
    std::chrono::nanoseconds hour = settings.report_hour;
  };

  // Makes the HTTP reporter on the session's io_context and the local id;
  // sends nothing and starts no timer. Throws what making them throws.
  analytics_reporter(velmora::analytics_session* session, std::shared_ptr<spdlog::logger> logger,
                     options o);
  analytics_reporter(velmora::analytics_session* session, std::shared_ptr<spdlog::logger> logger);
  virtual ~analytics_reporter();  // NOLINT(bugprone-exception-escape): see its definition
  analytics_reporter(analytics_reporter const&) = delete;
  analytics_reporter& operator=(analytics_reporter const&) = delete;

  // Registers the periodic legacy ping every `hours`, now when a client id
  // is known, else once one is found. Returns 0 (not configured), 1
  // (postponed) or 2 (configured).
  std::uint32_t configure_periodic(int hours);

  // An event named "web_mac_" + name with `body` (an object or null) for the
  // benchmark series `flags` (4103; 65 for one engine event).
  virtual void report_event(std::string const& name, nlohmann::json const& body, int flags);

  // A GA event, when the session sends analytics. Every "localauth"
  // parameter and any user information is taken out of the label first.
  void report_ga_event(int kind, std::string const& category, std::string const& action,
                       std::string const& label, int value);

  // One legacy check-for-update ping.
  void report_cfu();

  // Settles on a client id (the local one when the web UI stored none) and
  // sends everything queued.
  void flush();

  // Stops for good: the id-check timer and the periodic timers are dropped
  // (none outlives the engine); every later call does nothing.
  void stop();

  // After stop: waits, at most one request time-out, for the reports
  // already made to be answered (or to fail), so the final ones reach the
  // service before the engine goes. Not under a lock the engine's network
  // thread takes, nor on that thread.
  void wait_until_sent();

  // The local id of an installation uid: SHA-1 of "CFU" and the 16 bytes,
  // in lower-case hex.
  static std::string local_id_of(std::array<std::uint8_t, 16> const& uid);

  static std::shared_ptr<analytics_reporter> instance();
  static void set_instance(std::shared_ptr<analytics_reporter> r);
  static void set_instance(std::nullptr_t) { set_instance(std::shared_ptr<analytics_reporter>()); }
  // Registers a reporter without owning it; it must outlive its
  // registration (test doubles on the stack).
  static void set_instance(analytics_reporter* r) {
    set_instance(std::shared_ptr<analytics_reporter>(std::shared_ptr<void>(), r));
  }

 protected:
  // For test doubles that override report_event: inactive, sends nothing.
  analytics_reporter();

 private:
  enum class source : std::uint32_t { none = 0, ga = 1, local = 2 };
  struct tick_guard;

  int check_id(bool allow_local);
  bool find_ga_id();
  void use_local_id();
  void resolve_postponed();
  bool report_or_postpone(std::unique_ptr<velmora::http_report_payload> p);
  void send_payload(velmora::http_report_payload& p);
  void prepare(int hours);
  void start_timer();
  void wait_for_tick(std::uint64_t generation);
  void stop_timer();
  void on_timer(std::uint64_t generation);
  void stop_locked();

  std::shared_ptr<velmora::http_report> report_;
  velmora::analytics_session* session_ = nullptr;
  std::shared_ptr<spdlog::logger> log_;
  velmora::report_endpoints endpoints_;
  options options_;

  std::mutex mutex_;  // guards every member below
  bool active_ = false;
  std::uint32_t config_state_ = 0;  // 0 not configured, 1 postponed, 2 configured
  int postponed_hours_ = 0;
  std::string client_id_;
  source id_source_ = source::none;
  std::string local_id_;
  std::deque<std::unique_ptr<velmora::http_report_payload>> postponed_;
  bool timer_running_ = false;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::uint32_t ticks_ = 0;       // id-check ticks that found nothing
  std::uint64_t generation_ = 0;  // of the id-check timer; a stale tick does nothing
  std::shared_ptr<tick_guard> guard_;
};

// The payload flags of every event except "helper_completed".
inline constexpr int analytics_event_flags = 4103;
inline constexpr int analytics_helper_completed_flags = 65;

// "v3." followed by the client version; every "action" text begins with it.
std::string analytics_version_tag();

}  // namespace velmora
