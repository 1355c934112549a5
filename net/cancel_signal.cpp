#include "net/cancel_signal.hpp"

#include <utility>

namespace velmora::net {

void cancel_signal::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    hook = std::move(hook_);
    hook_ = nullptr;
    if (!hook) return;
    hook_running_ = true;
  }
  // The hook runs outside the lock; clear_hook() waits until it and its
  // captures are gone (they may post to an executor about to be destroyed).
  struct end_of_run {
    cancel_signal& signal;
    std::function<void()>& hook;
    ~end_of_run() {
      hook = nullptr;
      {
        std::lock_guard lock(signal.mutex_);
        signal.hook_running_ = false;
      }
      signal.hook_done_.notify_all();
    }
  } end{*this, hook};
  hook();
}

bool cancel_signal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void cancel_signal::set_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      hook_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();
}

void cancel_signal::clear_hook() {
  std::unique_lock lock(mutex_);
  hook_ = nullptr;
  hook_done_.wait(lock, [this] { return !hook_running_; });
}

}  // namespace velmora::net
