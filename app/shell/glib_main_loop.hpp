#pragma once
// The program's main loop: GLib's default main context, run on the main
// thread, so GTK, GIO and libnotify callbacks and the core's posted jobs
// share one thread. post() from any thread; the other members on the thread
// that runs the loop, except quit() and quitting() (any thread).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/main_loop.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace velmora {

class glib_main_loop : public main_loop {
 public:
  // Jobs run in batches of at most this many per turn of the context, so
  // GTK events and timers are never starved by a stream of posts.
  static constexpr std::size_t batch_size = 64;

  // Attaches to the thread-default context of the calling thread (the
  // global default one on the main thread).
  glib_main_loop();
  ~glib_main_loop() override;

  // Queues fn and wakes the context; never runs fn on the caller's thread,
  // even when no loop runs. Dropped once quitting.
  void post(task fn) override;
  // Runs until quit(). A job or GLib callback whose exception escapes logs
  // "<function> uncaught exception <what>" on stderr and ends the loop.
  void run() override;
  std::size_t run_for(std::chrono::milliseconds max_wait) override;
  bool run_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout) override;
  // Ends run(), drops queued jobs and later posts, and wakes run_sync
  // callers. Sticky: a later run() returns at once.
  void quit() override;
  bool quitting() const override;

  GMainContext* context() const { return context_; }
  // Jobs queued and not yet run (tests).
  std::size_t pending() const;
  // True on the thread that constructed the loop (the one that runs it).
  bool on_loop_thread() const { return std::this_thread::get_id() == owner_; }

  // Reports an exception that reached a callback of ours: logged, loop ended.
  void uncaught(char const* where, std::exception_ptr e);

 private:
  friend struct job_source_funcs;
  std::size_t run_batch();
  bool has_jobs() const;

  GMainContext* context_;
  GSource* source_;
  std::thread::id const owner_;
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;  // guards queue_
  std::deque<task> queue_;
  std::size_t ran_ = 0;  // jobs run so far; loop thread only
};

// Runs fn on the loop's thread and hands back its answer: inline when called
// on that thread, else posted and waited for. Once the loop is quitting,
// callers that wait and later ones get "" (fn does not run). From any thread.
std::string run_sync(glib_main_loop& loop, std::function<std::string()> fn);

}  // namespace velmora
