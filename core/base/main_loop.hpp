#pragma once
// The main thread's loop. The core sees it as an executor: post() from any
// thread, and the functions run in order on the thread that runs the loop.
// This plain loop serves tests and tools; the program runs the shell's GLib
// loop (app/shell/glib_main_loop.hpp) behind the same interface.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora {

class main_loop {
 public:
  using task = std::function<void()>;

  main_loop() = default;
  virtual ~main_loop() = default;
  main_loop(main_loop const&) = delete;
  main_loop& operator=(main_loop const&) = delete;

  // Queues fn; it runs on the loop's thread. Posting after quit() is allowed
  // and the task is dropped.
  virtual void post(task fn);

  // Runs tasks until quit(). Exceptions from a task are caught, reported on
  // stderr, and the loop goes on.
  virtual void run();

  // Runs the tasks queued now and those that arrive within max_wait.
  // Returns how many ran.
  virtual std::size_t run_for(std::chrono::milliseconds max_wait);

  // Runs tasks until pred() holds or timeout passes; returns pred().
  virtual bool run_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout);

  virtual void quit();
  virtual bool quitting() const;

 private:
  bool run_one(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;  // guards queue_ and quit_
  std::condition_variable cv_;
  std::deque<task> queue_;
  bool quit_ = false;
};

}  // namespace velmora
