/*
 * Runs posted functions in order on the thread that drives the loop. post() and quit() change the
 * queue and the quit flag under one mutex and wake the waiting loop. The run functions take their
 * tasks through run_one(), which is entered and left with the mutex held.
 */
#include "core/base/main_loop.hpp"

#include <cstdio>
#include <exception>

namespace velmora {

void main_loop::post(task fn) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

bool main_loop::run_one(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  task fn = std::move(queue_.front());
  queue_.pop_front();
  // Released while the task runs, since the task may call post() or quit(), which lock the same
  // mutex.
  lock.unlock();
  try {
    fn();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: main loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora: main loop task failed\n");
  }
  lock.lock();
  return true;
}

void main_loop::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    while (!quit_ && run_one(lock)) {
    }
  }
}

std::size_t main_loop::run_for(std::chrono::milliseconds max_wait) {
  auto const deadline = std::chrono::steady_clock::now() + max_wait;
  std::size_t count = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (run_one(lock)) ++count;
    // The deadline counts only once the queue is empty, so tasks that keep posting others can hold
    // the loop beyond max_wait.
    if (quit_ || !cv_.wait_until(lock, deadline, [&] { return quit_ || !queue_.empty(); }))
      return count;
  }
}

bool main_loop::run_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return pred();
    // Short slices so that a condition changed by another thread is seen.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                               std::chrono::milliseconds(10));
    // The cast rounds down, so a remainder of 0.4 ms would become a wait of zero; the extra
    // millisecond prevents that.
    run_for(std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
            std::chrono::milliseconds(1));
  }
}

void main_loop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    // Waiting tasks are dropped; one already running finishes.
    queue_.clear();
  }
  cv_.notify_all();
}

bool main_loop::quitting() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

}  // namespace velmora
