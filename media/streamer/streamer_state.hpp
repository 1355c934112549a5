#pragma once
// The state one media streamer shares between its requests: the stop flag,
// the count of socket writes in progress, the connections inside a write
// (so that stop can cut a write the client does not take), and the registry
// of running streams with its mutex and condition.
//
// Locks: `busy_mutex` guards `busy`; `mutex` guards `sessions` and the
// entries (but their atomics). They are never held together, and neither is
// held during a socket write or a media read.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "media/streamer/stream_session.hpp"

namespace velmora {

class connection_abort_handle;

struct streamer_state {
  // Set by stop and never cleared: this streamer streams no more. Each core
  // has its own streamer, so a new core starts afresh.
  std::atomic<bool> stopped{false};
  // Header and frame writes in progress (the workers' muxer calls and the
  // sender threads' socket writes); the core's stop waits for 0.
  std::atomic<std::int32_t> socket_busy{0};
  // "/stream" requests running now (set-up, waits and writes).
  std::atomic<std::int32_t> active_streams{0};

  std::mutex busy_mutex;
  std::set<std::shared_ptr<connection_abort_handle>> busy;

  std::mutex mutex;
  std::condition_variable cond;
  std::map<int, stream_session> sessions;
};

// Raises a counter for the life of the scope.
class count_scope {
 public:
  explicit count_scope(std::atomic<std::int32_t>& c) noexcept : c_(c) { ++c_; }
  ~count_scope() { --c_; }
  count_scope(count_scope const&) = delete;
  count_scope& operator=(count_scope const&) = delete;

 private:
  std::atomic<std::int32_t>& c_;
};

}  // namespace velmora
