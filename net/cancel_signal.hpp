#pragma once
// A thread-safe "stop now" for one request at a time: the caller keeps the
// signal, the client hooks itself in while the request runs.
#include <condition_variable>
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
  // Once this returns the hook will not run, and a run that cancel() began
  // on another thread has ended (the hook and what it captured are gone), so
  // the client may free what the hook refers to. Never call it from the hook.
  void clear_hook();

 private:
  mutable std::mutex mutex_;  // guards the three members below
  std::condition_variable hook_done_;
  bool cancelled_ = false;
  bool hook_running_ = false;
  std::function<void()> hook_;
};

}  // namespace velmora::net
