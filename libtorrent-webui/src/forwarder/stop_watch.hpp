#pragma once
// Ends forwarded requests whose server begins to stop. A forward blocks its
// worker on the outside host, which may stay silent for a long while; the
// server's stop waits for every worker, so something else has to notice
// the stop and cancel the outside request. One thread per watch, running
// only while requests are watched.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/cancel_signal.hpp"

namespace velmora {

class stop_watch {
 public:
  explicit stop_watch(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  ~stop_watch();
  stop_watch(stop_watch const&) = delete;
  stop_watch& operator=(stop_watch const&) = delete;

  // Removes its entry when destroyed, after a cancel of it that is running
  // has returned (the signal's hook may refer to the caller's io_context).
  class ticket {
   public:
    ticket() = default;
    ticket(stop_watch* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ticket(ticket&& other) noexcept : owner_(other.owner_), id_(other.id_) {
      other.owner_ = nullptr;
    }
    ticket& operator=(ticket&&) = delete;
    ticket(ticket const&) = delete;
    ~ticket();

   private:
    stop_watch* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Cancels `signal` once `stopping` answers true (asked from the watch's
  // thread every interval) or cancel_all() runs. `stopping` must stay
  // callable while the ticket lives.
  [[nodiscard]] ticket watch(std::function<bool()> stopping,
                             std::shared_ptr<net::cancel_signal> signal);

  // Cancels everything watched now.
  void cancel_all();
  std::size_t watched() const;

 private:
  struct entry {
    std::function<bool()> stopping;
    std::shared_ptr<net::cancel_signal> signal;
    int cancelling = 0;  // cancels running outside the lock
  };
  // Cancels the entries' signals outside the lock; forget() waits for them.
  void cancel_unlocked(std::unique_lock<std::mutex>& lock, std::vector<std::uint64_t> const& ids);
  void forget(std::uint64_t id);
  void run() noexcept;

  std::chrono::milliseconds const interval_;
  mutable std::mutex mutex_;  // guards entries_, next_id_, done_ and thread_
  std::condition_variable cv_;
  std::map<std::uint64_t, entry> entries_;
  std::uint64_t next_id_ = 1;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace velmora
