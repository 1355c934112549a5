#pragma once
// A thread-safe "stop now" for one request at a time: the caller keeps the
// signal, the client hooks itself in while the request runs.
#include <functional>
#include <mutex>

namespace velmora::net {

class cancel_signal {
 public:
  // Idempotent, from any thread. Runs the hook (once) outside the lock.
  void cancel();
  bool cancelled() const;

  // For the client: `hook` runs when cancel() is called, at once when it
  // already was. Replaces an earlier hook.
  void set_hook(std::function<void()> hook);
  void clear_hook();

 private:
  mutable std::mutex mutex_;  // guards both members
  bool cancelled_ = false;
  std::function<void()> hook_;
};

}  // namespace velmora::net
