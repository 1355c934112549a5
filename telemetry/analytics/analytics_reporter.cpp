/*
 * Attaches a client id to reports and hands them to http_report, holding them back while no id is
 * known. A reporting call locks mutex_, builds its payload and passes it to report_or_postpone,
 * which asks check_id for an id and then either sends or queues. A failed lookup starts a timer on
 * the session's io_context; its ticks repeat the lookup, and the one that succeeds drains the
 * queue, oldest first. Queued payloads leave at shutdown only if flush runs before stop;
 * wait_until_sent comes after both.
 */
#include "telemetry/analytics/analytics_reporter.hpp"
#include "core/base/version.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/error.hpp>

#include "telemetry/reports/report_payloads.hpp"
#include "telemetry/reports/report_query.hpp"

namespace velmora {

namespace {

std::atomic<std::shared_ptr<analytics_reporter>> g_instance;

constexpr int bench_series = 4103;
// Compared with ticks_ before it is incremented: five fruitless ticks raise it from 0 to 5, so the
// sixth is the first allowed to take the local id.
constexpr std::uint32_t ticks_before_local_id = 5;

}  // namespace

// Lets an id-check tick that is already queued find out, safely, that its
// reporter is gone: held around the whole tick, cleared by the destructor.
struct analytics_reporter::tick_guard {
  std::mutex mutex;  // guards owner
  analytics_reporter* owner = nullptr;
};

std::shared_ptr<analytics_reporter> analytics_reporter::instance() { return g_instance.load(); }

void analytics_reporter::set_instance(std::shared_ptr<analytics_reporter> r) {
  g_instance.store(std::move(r));
}

std::string analytics_version_tag() { return "v3." + std::string(version::full); }

std::string analytics_reporter::local_id_of(std::array<std::uint8_t, 16> const& uid) {
  unsigned char in[3 + 16] = {'C', 'F', 'U'};
  std::copy(uid.begin(), uid.end(), in + 3);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(in, sizeof in, digest, &size, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first, so 0x0a gives "0a" and the 20-byte digest gives 40
  // characters.
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

// With active_ false the public operations return before they touch the null session_, report_ and
// log_.
analytics_reporter::analytics_reporter() : guard_(std::make_shared<tick_guard>()) {}

// Members initialise in the header's declaration order, which this list relies on: report_ and
// endpoints_ read o before options_ moves it away, and log_ must exist before endpoints_ uses it.
analytics_reporter::analytics_reporter(velmora::analytics_session* session,
                                       std::shared_ptr<spdlog::logger> logger, options o)
    : report_(velmora::http_report::create(
          session->io_context(), session->resolver(), session->logger("http_report"),
          {.timeout = o.request_timeout, .loopback_only = o.settings.loopback})),
      session_(session),
      log_(std::move(logger)),
      endpoints_(velmora::report_endpoints::from_config(o.settings, log_.get())),
      options_(std::move(o)),
      active_(true),
      local_id_(local_id_of(session->uid())),
      guard_(std::make_shared<tick_guard>()) {
  guard_->owner = this;
}

analytics_reporter::analytics_reporter(velmora::analytics_session* session,
                                       std::shared_ptr<spdlog::logger> logger)
    : analytics_reporter(session, std::move(logger), options{}) {}

// Throws only where a mutex can't be locked or a timer can't be cancelled.
analytics_reporter::~analytics_reporter() {  // NOLINT(bugprone-exception-escape)
  {
    std::lock_guard g(guard_->mutex);  // waits for a tick in progress
    guard_->owner = nullptr;
  }
  // Taken only after the guard's mutex is released. A tick locks the guard first and mutex_
  // second, so holding both here in the opposite order could deadlock.
  std::lock_guard lock(mutex_);
  if (active_) stop_locked();
}

// ---- client id ----

bool analytics_reporter::find_ga_id() {
  std::string id = session_->client_id();
  if (id.empty()) return false;
  client_id_ = std::move(id);
  id_source_ = source::ga;
  return true;
}

void analytics_reporter::use_local_id() {
  client_id_ = local_id_;
  id_source_ = source::local;
}

// Returns 0 while there is no id, 1 when this call settled on one, and 2 when it was known before.
// Callers use 1 as the moment to register a postponed periodic report. Needs mutex_ held.
int analytics_reporter::check_id(bool allow_local) {
  char const* source_text = "";
  char const* state = "not found";
  int result = 0;
  if (!client_id_.empty() && id_source_ == source::ga) {
    source_text = "GA";
    state = "already found";
    result = 2;
  } else {
    // Also tried while the local id is in use, so an id the web UI stores later replaces it and
    // the result is 1 once more.
    find_ga_id();
    if (id_source_ == source::ga) {
      source_text = "GA";
      state = "found first time";
      // Runs before check_id returns, so older payloads go out ahead of the one the caller is
      // about to send.
      resolve_postponed();
      result = 1;
    } else if (allow_local && id_source_ == source::none) {
      use_local_id();
      source_text = "local";
      state = "found first time";
      resolve_postponed();
      result = 1;
    } else if (id_source_ == source::none && !timer_running_) {
      // If the timer can't be created, timer_running_ stays false and the next lookup tries again.
      start_timer();
    } else if (id_source_ == source::local) {
      source_text = "local";
      state = "already found";
      result = 2;
    }
  }
  log_->debug("{} ID {}", source_text, state);
  return result;
}

// ---- sending ----

void analytics_reporter::resolve_postponed() {
  log_->debug("Resolving postponed payloads");
  for (int n = 1; !postponed_.empty(); ++n) {
    log_->debug("Reporting postponed payload {}", n);
    auto p = std::move(postponed_.front());
    postponed_.pop_front();
    // The payload may have been built while client_id_ was still empty, so the id is filled in
    // here.
    p->set_client_id(client_id_);
    send_payload(*p);
  }
}

bool analytics_reporter::report_or_postpone(std::unique_ptr<velmora::http_report_payload> p) {
  int const found = check_id(false);
  if (found == 0) {
    log_->debug("postponing {} report", p->name());
    postponed_.push_back(std::move(p));
    return false;
  }
  // A report can find the id before the next tick does. That tick then gets 2 from check_id and
  // skips prepare, so the postponed registration has to happen here.
  if (found == 1 && config_state_ == 1) prepare(postponed_hours_);
  p->set_client_id(client_id_);
  log_->debug("reporting {}", p->name());
  send_payload(*p);
  return true;
}

void analytics_reporter::send_payload(velmora::http_report_payload& p) {
  // The level is tested first so that the body isn't built when debug logging is off.
  if (log_->should_log(spdlog::level::debug)) log_->debug("Reporting payload {}", p.body());
  try {
    if (id_source_ == source::local && p.accepts_event_fields()) {
      // Under the local id a GA event goes out as a bench ping, or not at all.
      auto q = velmora::parse_query(p.body());
      std::string const &ec = q["ec"], &ea = q["ea"], &el = q["el"], &ev = q["ev"];
      // For example ec "a", ea "b", el "c" and ev "1" become the ping "a.b.c.1"; an empty field or
      // an ev of "2" drops the event.
      if (ec.empty() || ea.empty() || el.empty() || (ev != "1" && ev != "0")) return;
      velmora::bench_ping_payload ping(endpoints_.bench_url(bench_series),
                                       ec + "." + ea + "." + el + "." + ev, nullptr);
      report_->send(ping);
      return;
    }
    report_->send(p);
  } catch (std::bad_weak_ptr const& e) {
    log_->error("Failed to send report: {}", e.what());
  }
}

// ---- periodic report ----

std::uint32_t analytics_reporter::configure_periodic(int hours) {
  std::lock_guard lock(mutex_);
  // Once configured, a later call with other hours changes nothing. While still postponed, a new
  // call replaces the hours: 24 and then 12 registers 12.
  if (!active_ || config_state_ == 2) return config_state_;
  if (check_id(false) != 0) {
    prepare(hours);
  } else {
    log_->debug("periodic report configuration postponed");
    postponed_hours_ = hours;
    config_state_ = 1;
  }
  return config_state_;
}

// Call only once an id is known, because the ids are handed over at registration.
void analytics_reporter::prepare(int hours) {
  log_->debug("Preparing periodic reporting");
  auto const interval = options_.hour * hours;
  // Captures the endpoint rather than this, since http_report calls the factory on the
  // io_context's thread without mutex_.
  auto factory = [endpoint = endpoints_.legacy_cfu](std::error_code ec,
                                                    velmora::http_report_user_context const& c) {
    return velmora::make_cfu_payload(endpoint, ec, c);
  };
  // On failure config_state_ keeps its value, so a report still unconfigured can be tried again.
  if (report_->add_periodic(interval, std::move(factory), {client_id_, local_id_}))
    config_state_ = 2;
}

// ---- id-check timer ----

void analytics_reporter::start_timer() {
  log_->debug("Starting timer");
  try {
    auto t = std::make_unique<boost::asio::steady_timer>(session_->io_context());
    t->expires_after(options_.id_check_period);
    ticks_ = 0;
    std::uint64_t const gen = ++generation_;
    timer_ = std::move(t);
    wait_for_tick(gen);
    // Setting this after the wait has begun is fine: the caller holds mutex_, and a tick needs it
    // before reading the flag.
    timer_running_ = true;
  } catch (std::exception const& e) {
    log_->error("can't create id check timer: {}", e.what());
    timer_running_ = false;
  }
}

void analytics_reporter::wait_for_tick(std::uint64_t generation) {
  // The handler shares the guard and holds no pointer to the reporter, so it may run after the
  // reporter is destroyed.
  timer_->async_wait([guard = guard_, generation](boost::system::error_code ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard g(guard->mutex);
    if (guard->owner != nullptr) guard->owner->on_timer(generation);
  });
}

void analytics_reporter::stop_timer() {
  log_->debug("Stopping timer");
  // Cancelling can't recall a handler already queued with success. If that one carries generation
  // 1, the counter is now 2 and on_timer ignores it.
  ++generation_;
  timer_.reset();  // cancels its wait
  timer_running_ = false;
}

void analytics_reporter::on_timer(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!active_ || !timer_running_ || generation != generation_ || !timer_) return;
  int const found = check_id(ticks_ >= ticks_before_local_id);
  if (found == 0) {
    ++ticks_;
    // Counted from the previous expiry, not from now, so a late tick doesn't shift the ones after
    // it.
    timer_->expires_at(timer_->expiry() + options_.id_check_period);
    wait_for_tick(generation);
    return;
  }
  if (found == 1 && config_state_ == 1) prepare(postponed_hours_);
  // Reached for 2 as well, when a report found the id between ticks and left the timer running.
  stop_timer();
}

// ---- reports ----

void analytics_reporter::report_event(std::string const& name, nlohmann::json const& body,
                                      int flags) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  report_or_postpone(std::make_unique<velmora::bench_ping_payload>(endpoints_.bench_url(flags),
                                                                   "web_mac_" + name, body));
}

void analytics_reporter::report_ga_event(int kind, std::string const& category,
                                         std::string const& action, std::string const& label,
                                         int value) {
  std::lock_guard lock(mutex_);
  // With analytics off the event is dropped, not queued, so turning them on later doesn't send it.
  if (!active_ || !session_->send_analytics()) return;
  velmora::ga_payload::event e{.kind = kind,
                               .category = category,
                               .action = action,
                               .label = velmora::without_local_login(label),
                               .value = value};
  // client_id_ may be empty here; report_or_postpone or resolve_postponed sets the real one before
  // sending.
  report_or_postpone(std::make_unique<velmora::ga_payload>(
      endpoints_.collect, endpoints_.tracking_id, client_id_,
      static_cast<unsigned>(session_->ga_sample_percent()), e));
}

void analytics_reporter::report_cfu() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  report_or_postpone(
      std::make_unique<velmora::cfu_legacy_payload>(endpoints_.legacy_cfu, client_id_, local_id_));
}

void analytics_reporter::flush() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  log_->debug("Flushing reports");
  if (timer_running_) stop_timer();
  // One last lookup of the web UI's id, then the local one, so client_id_ is settled before the
  // queue is drained.
  if (client_id_.empty() && !find_ga_id()) use_local_id();
  resolve_postponed();
}

void analytics_reporter::stop() {
  std::lock_guard lock(mutex_);
  if (active_) stop_locked();
}

// With the default 5 s time-out this waits up to 6 s. http_report gives its queue one time-out
// from stop, and the extra second lets it reach that limit and turn idle first.
void analytics_reporter::wait_until_sent() {
  // report_ is set at construction and never replaced: no lock needed.
  auto const until =
      std::chrono::steady_clock::now() + options_.request_timeout + std::chrono::seconds(1);
  if (report_ && !report_->wait_idle(until)) log_->error("reports still unsent at stop");
}

// Needs mutex_ held and active_ true. Payloads still in postponed_ are not sent, while requests
// already handed to http_report may go on until its time-out.
void analytics_reporter::stop_locked() {
  if (timer_running_) stop_timer();
  log_->debug("stopping");
  report_->stop();
  active_ = false;
}

}  // namespace velmora
