/*
 * Gives each watched body a deadline that moves later as its bytes arrive, and aborts the
 * connection of one that misses it. watch() puts a record in a list and returns a ticket holding
 * its iterator; the ticket's add() raises the byte count, and the thread in run() works out
 * deadlines from the counts under the shared mutex. A ticket erases its record through a plain
 * pointer to the watch, so the watch must outlive its tickets.
 */
#include "libtorrent-webui/src/server/body_watch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "libtorrent-webui/src/server/connection_abort.hpp"

namespace velmora {

body_watch::ticket::~ticket() { release(); }

// The source loses its watch pointer, so just one ticket erases the record.
body_watch::ticket::ticket(ticket&& other) noexcept
    : watch_(std::exchange(other.watch_, nullptr)), it_(other.it_) {}

body_watch::ticket& body_watch::ticket::operator=(ticket&& other) noexcept {
  if (this != &other) {
    release();
    watch_ = std::exchange(other.watch_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

void body_watch::ticket::add(std::int64_t bytes) {
  if (!watch_ || bytes <= 0) return;
  std::lock_guard lock(watch_->mutex_);
  // No wake-up is needed: bytes only move the deadline later, and run() computes it afresh when it
  // wakes.
  it_->received += bytes;
}

bool body_watch::ticket::cut() const {
  if (!watch_) return false;
  std::lock_guard lock(watch_->mutex_);
  return it_->cut;
}

void body_watch::ticket::release() {
  if (!watch_) return;
  {
    std::lock_guard lock(watch_->mutex_);
    watch_->bodies_.erase(it_);
  }
  watch_ = nullptr;
}

body_watch::~body_watch() { stop(); }

void body_watch::set_limits(body_limits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

body_limits body_watch::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::uint64_t body_watch::cut_count() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

body_watch::clock::time_point body_watch::deadline_of(body const& b) {
  auto deadline = b.start + b.limits.grace;
  if (b.limits.min_bytes_per_second > 0) {
    // Milliseconds the bytes so far buy, bounded so the sum cannot overflow.
    std::int64_t const earned = std::min<std::int64_t>(b.received, std::int64_t{1} << 40) * 1000 /
                                b.limits.min_bytes_per_second;
    // At 16384 bytes per second, 163840 bytes earn 10000 ms; with a grace of 10000 ms the body is
    // due 20 s after its start.
    deadline += std::chrono::milliseconds(earned);
  }
  return deadline;
}

body_watch::ticket body_watch::watch(std::shared_ptr<connection_abort_handle> abort) {
  std::lock_guard lock(mutex_);
  if (stopping_) return {};
  if (!thread_) {
    wake_at_ = clock::time_point::min();
    thread_.emplace([this] { run(); });
  }
  bodies_.push_front(body{std::move(abort), clock::now(), limits_});
  // Most bodies are complete long before their deadline: a wake-up per
  // request would cost more than the watch itself.
  if (deadline_of(bodies_.front()) < wake_at_) changed_.notify_all();
  return ticket(this, bodies_.begin());
}

void body_watch::stop() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_) return;
    stopping_ = true;
    thread.swap(thread_);
  }
  changed_.notify_all();
  // Joined without the mutex, which run() must take to see the flag and leave.
  thread->join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

void body_watch::run() {
  try {
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<connection_abort_handle>> to_cut;
    while (!stopping_) {
      wake_at_ = clock::time_point::min();
      auto const now = clock::now();
      auto next = clock::time_point::max();
      for (auto& b : bodies_) {
        if (b.cut) continue;
        auto const deadline = deadline_of(b);
        if (deadline <= now) {
          // Set even if the abort then finds no socket, so later scans skip this body and it is
          // counted once.
          b.cut = true;
          ++cuts_;
          to_cut.push_back(b.abort);
        } else {
          next = std::min(next, deadline);
        }
      }
      if (!to_cut.empty()) {
        // The shutdown runs outside the lock: it scans the descriptor table.
        lock.unlock();
        for (auto const& a : to_cut)
          if (a) a->abort();
        to_cut.clear();
        lock.lock();
        // Bodies may have come, gone or progressed while the lock was open, so scan again before
        // waiting.
        continue;
      }
      wake_at_ = next;
      if (next == clock::time_point::max())
        changed_.wait(lock);
      else
        changed_.wait_until(lock, next);
    }
  } catch (...) {
    // Only allocation can fail here; the watch then stops cutting bodies.
  }
}

}  // namespace velmora
