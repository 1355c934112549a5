// The history worker: asks the engine for a state update, waits until the
// main thread has applied it (or a time-out passes: the engine may drop the
// alert), pauses, and asks again.
#include <system_error>

#include <libtorrent/torrent_status.hpp>

#include "core/history/torrent_history.hpp"

namespace velmora {

namespace {

using steady = std::chrono::steady_clock;

steady::time_point saturating_add(steady::time_point t, std::chrono::nanoseconds d) {
  auto const room = steady::time_point::max() - t;
  return d >= room ? steady::time_point::max()
                   : t + std::chrono::duration_cast<steady::duration>(d);
}

}  // namespace

void torrent_history::start() {
  std::lock_guard lock(mutex_);
  if (stop_ || worker_.joinable()) return;
  int const before = worker_state_;
  worker_state_ = worker_started;  // set before the thread can look at it
  try {
    worker_ = std::thread([this] { run_worker(); });
  } catch (std::system_error const& e) {
    worker_state_ = before;
    if (log_) log_->error("torrent history: cannot start its worker: {}", e.what());
  }
}

void torrent_history::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    if (stop_ && !worker_.joinable()) return;
    stop_ = true;
    worker_state_ = worker_stop_requested;
    worker = std::move(worker_);
  }
  cv_.notify_all();
  if (!worker.joinable()) return;
  worker.join();
  std::lock_guard lock(mutex_);
  worker_state_ = worker_ended;
}

void torrent_history::run_worker() noexcept {
  try {
    if (opts_.on_worker_start) opts_.on_worker_start();
    std::unique_lock lock(mutex_);
    // A stop that came before this thread ran wins: never turn it back into
    // "running".
    if (worker_state_ != worker_started) return;
    worker_state_ = worker_running;
    auto const interval = opts_.post_interval;
    auto last_post = steady::now() - std::chrono::duration_cast<steady::duration>(interval);
    auto const running = [this] { return worker_state_ == worker_running; };

    while (running()) {
      auto const before_post = steady::now();
      if (before_post - last_post >= interval) {
        std::uint64_t const seen = updates_applied_;
        ++updates_requested_;
        lock.unlock();
        ses_.post_torrent_updates(lt::status_flags_t::all());
        lock.lock();
        bool const applied = cv_.wait_for(lock, opts_.update_timeout,
                                          [&] { return !running() || updates_applied_ != seen; });
        if (!applied) {
          // The update was lost or the main thread is stuck: ask again after
          // the pause instead of freezing every status for the rest of the run.
          ++updates_missed_;
          if (log_)
            log_->warn("torrent history: no state update within {} ms, asking again",
                       opts_.update_timeout.count());
        }
        last_post = before_post;
        if (!running()) break;
      }
      cv_.wait_until(lock, saturating_add(steady::now(), interval), [&] { return !running(); });
    }
    worker_state_ = worker_ended;
  } catch (std::exception const& e) {
    if (log_) log_->error("torrent history: worker ended: {}", e.what());
    std::lock_guard lock(mutex_);
    if (worker_state_ == worker_running) worker_state_ = worker_ended;
  } catch (...) {
    if (log_) log_->error("torrent history: worker ended");
    std::lock_guard lock(mutex_);
    if (worker_state_ == worker_running) worker_state_ = worker_ended;
  }
}

}  // namespace velmora
