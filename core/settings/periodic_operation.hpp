#pragma once
// A background job that runs one pass of work on a thread of its own, then
// waits one check interval, until it is stopped. Every step is reported
// through a replaceable logger. The job shares a recursive mutex with its
// owner; the mutex guards the job's state and is never held while a pass
// runs, so a pass may call back into its owner freely.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

class periodic_operation {
 public:
  // Receives every log line of a job. The base version drops them.
  class logger {
   public:
    virtual ~logger() = default;
    virtual void log(std::string const& text);
  };

  // The one program-wide logger every job starts with.
  static std::shared_ptr<logger> default_logger();

  enum state_value : int {
    initialized = 0,
    started = 1,
    running = 2,
    halting = 3,
    exiting = 4,
    stopped = 5,
  };

  // The wait between passes is current_config().periodic_interval (1 s).
  explicit periodic_operation(std::shared_ptr<std::recursive_mutex> mutex);
  // Stops a thread that is still there. Subclasses must call stop() in their
  // own destructor: by the time this one runs, run_once() is gone.
  virtual ~periodic_operation();

  periodic_operation(periodic_operation const&) = delete;
  periodic_operation& operator=(periodic_operation const&) = delete;

  void set_logger(std::shared_ptr<logger> l);

  // 0: a thread was started; 1: nothing done (running, or a thread exists);
  // 2: the thread could not be created.
  int start();
  // 0: the thread was stopped and joined; 1: there was no thread. Returns
  // promptly: the wait between passes ends as soon as stop is asked. Must
  // not be called from a pass.
  int stop();

  int state() const;
  std::chrono::milliseconds interval() const { return interval_; }

  // Test seam: passes then run only when step() asks for one (the first
  // included), never on the interval. Call before start().
  void set_manual_steps(bool manual);
  // Asks the job's thread for one pass and returns once it has ended: true,
  // or false when the job is not driven by steps or not running (never
  // started, stopping, stopped). Not from a pass, nor with the mutex held.
  bool step();

 protected:
  // One pass of the work, on the job's thread, without the mutex held.
  virtual void run_once() = 0;

  void log(std::string const& text) const;
  std::recursive_mutex& mutex() const { return *mutex_; }

 private:
  void loop() noexcept;
  void log_thread_status() const;  // caller holds the mutex
  void log_operation_status(char const* what) const {
    log(std::string("operation status: ") + what);
  }

  // Waits for a step() (or a stop); false when the job is to end.
  bool wait_for_step(std::unique_lock<std::recursive_mutex>& lock);

  std::shared_ptr<std::recursive_mutex> mutex_;  // guards logger_, thread_, state_ and the steps
  std::shared_ptr<logger> logger_;
  std::condition_variable_any wake_;     // ends the wait between passes at stop or step
  std::condition_variable_any stepped_;  // a stepped pass ended, or the job is ending
  bool manual_ = false;
  std::uint64_t steps_asked_ = 0;
  std::uint64_t steps_done_ = 0;
  std::chrono::milliseconds interval_;
  std::mutex control_;  // one start or stop at a time (never taken by the job's thread)
  std::thread thread_;
  int state_ = initialized;
};

}  // namespace velmora
