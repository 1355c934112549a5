/*
 * Polls each watched forward's stopping predicate from one background thread and cancels the
 * signals whose predicate says so. watch() adds an entry and starts the thread if none runs yet;
 * run() sleeps while there are no entries. Signals are cancelled with the mutex released, and a
 * per-entry count makes forget() wait until such a cancel has returned. One condition variable
 * carries new entries, shutdown and finished cancels.
 */
#include "libtorrent-webui/src/forwarder/stop_watch.hpp"

namespace velmora {

stop_watch::stop_watch(std::chrono::milliseconds interval) : interval_(interval) {}

stop_watch::~stop_watch() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Joined only after the mutex is released: run() needs it to see done_ and leave.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

stop_watch::ticket::~ticket() {
  if (owner_ != nullptr) owner_->forget(id_);
}

stop_watch::ticket stop_watch::watch(std::function<bool()> stopping,
                                     std::shared_ptr<net::cancel_signal> signal) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    entries_.emplace(id, entry{std::move(stopping), std::move(signal)});
    if (!thread_.joinable() && !done_) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return ticket(this, id);
}

void stop_watch::forget(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto const it = entries_.find(id);
  if (it == entries_.end()) return;
  // A cancel has the entry's signal in hand: its hook must finish before
  // the caller tears down what the hook refers to. Cancels do not block.
  cv_.wait(lock, [&] { return it->second.cancelling == 0; });
  entries_.erase(it);
}

void stop_watch::cancel_unlocked(std::unique_lock<std::mutex>& lock,
                                 std::vector<std::uint64_t> const& ids) {
  std::vector<std::shared_ptr<net::cancel_signal>> signals;
  for (auto const id : ids) {
    auto& e = entries_.at(id);
    ++e.cancelling;
    signals.push_back(e.signal);
  }
  lock.unlock();
  for (auto const& s : signals) s->cancel();
  // Dropped before the counts fall, so no copy is left here once forget() returns.
  signals.clear();
  lock.lock();
  // at() finds each id, because the raised count kept forget() from erasing it.
  for (auto const id : ids) --entries_.at(id).cancelling;
  cv_.notify_all();
}

std::size_t stop_watch::watched() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void stop_watch::cancel_all() {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (auto const& [id, e] : entries_) ids.push_back(id);
  cancel_unlocked(lock, ids);
}

void stop_watch::run() noexcept {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (entries_.empty()) {
      cv_.wait(lock, [this] { return done_ || !entries_.empty(); });
      continue;
    }
    cv_.wait_for(lock, interval_, [this] { return done_; });
    if (done_) break;
    std::vector<std::uint64_t> due;
    for (auto const& [id, e] : entries_) {
      bool stop = false;
      try {
        // Called with the mutex held, so a predicate must not call back into this watch. An empty
        // one never asks for a stop.
        stop = e.stopping && e.stopping();
      } catch (...) {
        stop = true;
      }
      if (stop) due.push_back(id);
    }
    if (!due.empty()) cancel_unlocked(lock, due);
  }
}

}  // namespace velmora
