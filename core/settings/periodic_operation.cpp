#include "core/settings/periodic_operation.hpp"

#include <system_error>
#include <utility>

#include "core/base/config.hpp"

namespace velmora {
namespace {

char const* state_name(int s) {
  switch (s) {
    case periodic_operation::initialized: return "initialized";
    case periodic_operation::started: return "started";
    case periodic_operation::running: return "running";
    case periodic_operation::halting: return "halting";
    case periodic_operation::exiting: return "exiting";
    case periodic_operation::stopped: return "stopped";
    default: return "unknown";
  }
}

}  // namespace

void periodic_operation::logger::log(std::string const&) {}

std::shared_ptr<periodic_operation::logger> periodic_operation::default_logger() {
  static auto const instance = std::make_shared<logger>();
  return instance;
}

periodic_operation::periodic_operation(std::shared_ptr<std::recursive_mutex> mutex)
    : mutex_(std::move(mutex)),
      logger_(default_logger()),
      interval_(velmora::current_config().periodic_interval) {
  std::lock_guard lock(*mutex_);
  log_thread_status();
}

periodic_operation::~periodic_operation() {
  // Last resort: a thread must never outlive the object it runs on.
  try {
    bool has_thread = false;
    {
      std::lock_guard lock(*mutex_);
      has_thread = thread_.joinable();
    }
    if (has_thread) stop();
  } catch (...) {
  }
}

void periodic_operation::set_logger(std::shared_ptr<logger> l) {
  if (!l) l = default_logger();
  std::lock_guard lock(*mutex_);
  logger_ = std::move(l);
}

int periodic_operation::state() const {
  std::lock_guard lock(*mutex_);
  return state_;
}

void periodic_operation::log(std::string const& text) const {
  std::shared_ptr<logger> l;
  {
    std::lock_guard lock(*mutex_);
    l = logger_;
  }
  try {
    l->log(text);
  } catch (...) {
    // A failing log line must not take the job down with it.
  }
}

void periodic_operation::log_thread_status() const {
  log("thread status: " + std::string(state_name(state_)) + " (" + std::to_string(state_) + ")");
}

void periodic_operation::set_manual_steps(bool manual) {
  std::lock_guard lock(*mutex_);
  manual_ = manual;
}

bool periodic_operation::step() {
  std::unique_lock lock(*mutex_);
  auto const alive = [this] { return state_ == started || state_ == running; };
  if (!manual_ || !alive()) return false;
  std::uint64_t const ticket = ++steps_asked_;
  wake_.notify_all();
  stepped_.wait(lock, [&] { return steps_done_ >= ticket || !alive(); });
  return steps_done_ >= ticket;
}

bool periodic_operation::wait_for_step(std::unique_lock<std::recursive_mutex>& lock) {
  wake_.wait(lock, [this] { return state_ != running || steps_asked_ > steps_done_; });
  return state_ == running;
}

int periodic_operation::start() {
  std::lock_guard control(control_);
  std::lock_guard lock(*mutex_);
  if (state_ == running || thread_.joinable()) return 1;
  try {
    // The new thread's first step waits for the mutex, so it sees state 1.
    thread_ = std::thread([this] { loop(); });
  } catch (std::system_error const& e) {
    log(std::string("Can't start periodic operation thread:  ") + e.what());
    return 2;
  }
  state_ = started;
  log_thread_status();
  return 0;
}

int periodic_operation::stop() {
  std::lock_guard control(control_);
  std::unique_lock lock(*mutex_);
  if (!thread_.joinable()) {
    log_thread_status();
    return 1;
  }
  // Also reached in state 1 (the thread exists but has not taken the mutex
  // yet): it then sees "halting" and leaves without running a pass.
  state_ = halting;
  log_thread_status();
  // The loop waits on a condition variable, not an asynchronous timer, so
  // there is never a wait to cancel.
  log("Waiting for operator thread to stop (0 canceled)");
  wake_.notify_all();
  stepped_.notify_all();
  lock.unlock();
  thread_.join();
  lock.lock();
  state_ = stopped;
  log_thread_status();
  thread_ = std::thread();
  return 0;
}

void periodic_operation::loop() noexcept {
  try {
    std::unique_lock lock(*mutex_);
    // A stop that came before this thread got the mutex has already moved
    // the state on; "running" would undo it.
    if (state_ == started) {
      state_ = running;
      log_thread_status();
    }
    // Driven by steps, even the first pass waits for one.
    if (manual_ && state_ == running) wait_for_step(lock);
    while (state_ == running) {
      log_operation_status("Assessing");
      log_operation_status("Start checking");
      // The pass runs without the mutex: it takes what it needs itself, and
      // the owner is never kept waiting by a slow pass.
      lock.unlock();
      try {
        run_once();
      } catch (...) {
        // One failed pass must not end the job.
      }
      lock.lock();
      if (manual_) {
        steps_done_ = steps_asked_;
        stepped_.notify_all();
      }
      log_operation_status("End checking");
      if (state_ != running) {
        log_operation_status("Exiting");
        continue;
      }
      log_operation_status("Waiting");
      if (manual_) {
        wait_for_step(lock);
      } else {
        auto const due = std::chrono::steady_clock::now() + interval_;
        wake_.wait_until(lock, due, [this] { return state_ != running; });
      }
    }
    state_ = exiting;
    log_thread_status();
    stepped_.notify_all();
  } catch (...) {
    // Nothing may leave a thread entry point.
  }
}

}  // namespace velmora
