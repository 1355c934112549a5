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
  }
  if (hook) hook();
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
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
}

}  // namespace velmora::net
