/*
 * Runs a background loop that scores all torrents and reports the results, each at its own pace.
 * Every pass of run calls check, which asks whether the stored torrents are loaded and a
 * generation is due; generate then calculates and, less often, reports. start, stop and run
 * coordinate through state_ under mutex_, and wake_ cuts the pause between passes short. The times
 * of the last generation and report are used by the loop's thread alone and need no lock.
 */
#include "app/stats/statistics_thread.hpp"

#include <malloc.h>

#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/resume/save_resume.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/scores/tevra_scorers.hpp"

namespace velmora {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// True once interval has passed since last; a clock set back makes it due
// rather than holding it off for as long.
bool due(ptime now, std::optional<ptime> const& last, time_duration interval) {
  if (!last) return true;
  auto const elapsed = now - *last;
  // With an interval of 30 s and a last run at second 100, second 129 is not due, second 130 is,
  // and so is second 90 after the clock was set back.
  return elapsed >= interval || elapsed.is_negative();
}

std::string action(char const* what) {
  return analytics_version_tag() + ".web_session.tevra_stats_calculator." + what;
}

}  // namespace

statistics_thread::statistics_thread(statistics_sources sources,
                                     std::shared_ptr<tevra_stats_calculator> calculator,
                                     std::shared_ptr<spdlog::logger> log, statistics_timing timing,
                                     tevra_score_function score_function)
    : sources_(std::move(sources)),
      calculator_(std::move(calculator)),
      log_(std::move(log)),
      timing_(std::move(timing)),
      score_function_(score_function ? std::move(score_function)
                                     : tevra_score_function(&tevra_v5_score_function)) {}

statistics_thread::~statistics_thread() {
  // A destructor must not let an exception out, or the process would end.
  try {
    stop();
  } catch (...) {
  }
}

std::int32_t statistics_thread::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ptime statistics_thread::now() const {
  return timing_.clock ? timing_.clock() : boost::posix_time::second_clock::universal_time();
}

void statistics_thread::start() {
  // Held while the thread is created: run begins by taking the same mutex and so cannot look at
  // state_ before it is set to created. Otherwise it could find never_started and end without a
  // single check.
  std::lock_guard lock(mutex_);
  if (state_ != never_started || thread_.joinable()) return;
  try {
    thread_ = std::thread(&statistics_thread::run, this);
    state_ = created;
  } catch (std::system_error const& e) {
    // state_ stays never_started after this failure, so a later start may try again.
    log_->critical("Can't start statistics generation ({}) - {}", e.code().value(),
                   e.code().message());
  }
}

void statistics_thread::stop() {
  // Makes a second caller wait until the first has finished joining, as two threads must not join
  // the same one.
  std::lock_guard stop_lock(stop_mutex_);
  std::unique_lock lock(mutex_);
  if (state_ == created || state_ == running) {
    log_->debug("Stopping");
    state_ = stop_requested;
    int const cancelled = waiting_ ? 1 : 0;
    wake_.notify_all();
    if (thread_.joinable()) {
      // The thread needs mutex_ to leave its wait and to set its last state, so joining while
      // holding it would deadlock.
      lock.unlock();
      log_->debug("Waiting to stop ({})", cancelled);
      thread_.join();
      lock.lock();
      state_ = ended;
      thread_ = std::thread();
      log_->debug("Stopped");
    }
    return;
  }
  log_->debug("Not running");
  // A thread that ended on its own is still joined here.
  if (thread_.joinable()) {
    lock.unlock();
    thread_.join();
    lock.lock();
    thread_ = std::thread();
  }
}

void statistics_thread::run() noexcept {
  try {
    std::unique_lock lock(mutex_);
    // Installed before the first check, so no calculation of this thread runs without it.
    calculator_->set_score_function(score_function_);
    // Running only while still created: a stop may have come first.
    if (state_ == created) {
      state_ = running;
      for (;;) {
        lock.unlock();
        check();
        lock.lock();
        // A stop requested during the check is seen here, before another pause begins.
        if (state_ != running) {
          log_->debug("Canceling");
          break;
        }
        log_->debug("Pausing");
        waiting_ = true;
        // The predicate is tested under the lock before waiting and after each wake-up, so an
        // early notification is not lost and a spurious one does not shorten the pause.
        wake_.wait_for(lock, timing_.check_interval, [this] { return state_ != running; });
        waiting_ = false;
        if (state_ != running) break;
      }
    }
    state_ = ended;
    log_->debug("Exiting");
  } catch (...) {
    try {
      // The lock taken in the try block was released when the exception left it, so the mutex can
      // be taken again here.
      std::lock_guard lock(mutex_);
      state_ = ended;
      log_->error("Statistics thread failed");
    } catch (...) {
    }
  }
}

void statistics_thread::check() {
  try {
    log_->debug("Checking");
    ptime const t = now();
    int loading = 0;
    int pending = 0;
    sources_.loading_status(loading, pending);
    bool const loaded = loading == velmora::save_resume::loaded;
    if (loaded && due(t, last_generation_, timing_.generation_interval)) {
      // Also after a failure: the next try waits for the interval.
      last_generation_ = t;
      // The copied statuses are local to generate and freed by its return, so the trim has to
      // follow the call.
      generate(t);
      // A run copies every torrent's status (about 7 MiB with 10,000) and
      // frees it; the allocator keeps such memory, as it keeps what the
      // engine's threads freed since the last run: handed back.
      ::malloc_trim(0);
    } else if (loaded) {
      // last_generation_ holds a value here, because due returns true while it is empty.
      log_->debug("Continuing {}", (t - *last_generation_).total_seconds());
    } else {
      log_->debug("Loading {}", pending);
    }
  } catch (std::exception const& e) {
    // Caught per pass, so a failing source or calculation does not end the loop.
    log_->error("Statistics generation failed: {}", e.what());
  } catch (...) {
    log_->error("Statistics generation failed");
  }
}

void statistics_thread::generate(ptime t) {
  log_->debug("Generating");
  std::vector<lt::torrent_status> const torrents = sources_.torrents();
  nlohmann::json seeding = nlohmann::json::object();
  nlohmann::json torrent_seeding = nlohmann::json::object();
  auto const result = calculator_->calculate(torrents, t, seeding, torrent_seeding);
  // Null while the shell has made no reporter (tests, telemetry off).
  auto reporter = analytics_reporter::instance();

  // Failures are not held to the report interval: each failed generation sends its own event when
  // there is a reporter.
  if (result != calculate_score_result::success) {
    log_->error("Reporting stats calc failure");
    if (reporter != nullptr)
      reporter->report_event("tevra_stats_calc_failure",
                             {{"version", 2},
                              {"action", action("tevra_stats_calc_failure")},
                              {"result", static_cast<std::int32_t>(result)}},
                             analytics_event_flags);
    return;
  }
  if (!due(t, last_report_, timing_.report_interval)) return;
  if (reporter == nullptr) {
    log_->debug("No analytics reporter");
    // last_report_ is left alone, so the records go out with the first successful generation after
    // a reporter appears.
    return;
  }
  log_->debug("Reporting");
  seeding["version"] = 2;
  seeding["action"] = action("seeding.success");
  reporter->report_event("seeding", seeding, analytics_event_flags);
  torrent_seeding["version"] = 2;
  torrent_seeding["action"] = action("torrent_seeding.success");
  reporter->report_event("torrent_seeding", torrent_seeding, analytics_event_flags);
  // Set only after both events were handed over. If either call throws, the next successful
  // generation tries both again.
  last_report_ = t;
}

}  // namespace velmora
