#include "app/shell/glib_main_loop.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <glib.h>

namespace velmora {

// The job queue as a GLib source: ready while jobs are queued.
struct job_source {
  GSource base;
  glib_main_loop* owner;
};

struct job_source_funcs {
  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<job_source*>(s)->owner->has_jobs();
  }
  static gboolean check(GSource* s) { return reinterpret_cast<job_source*>(s)->owner->has_jobs(); }
  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    reinterpret_cast<job_source*>(s)->owner->run_batch();
    return G_SOURCE_CONTINUE;
  }
  static GSourceFuncs funcs;
};

GSourceFuncs job_source_funcs::funcs = {&job_source_funcs::prepare,
                                        &job_source_funcs::check,
                                        &job_source_funcs::dispatch,
                                        nullptr,
                                        nullptr,
                                        nullptr};

glib_main_loop::glib_main_loop()
    : context_(g_main_context_ref_thread_default()),
      source_(g_source_new(&job_source_funcs::funcs, sizeof(job_source))),
      owner_(std::this_thread::get_id()) {
  reinterpret_cast<job_source*>(source_)->owner = this;
  g_source_set_name(source_, "velmora jobs");
  g_source_attach(source_, context_);
}

glib_main_loop::~glib_main_loop() {
  {
    // A quit() from another thread may still be inside its locked part.
    std::lock_guard lock(mutex_);
  }
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void glib_main_loop::post(task fn) {
  {
    // quit_ is set under mutex_ too: a job is either queued before quit()
    // drops the queue, or refused here.
    std::lock_guard lock(mutex_);
    if (quit_.load()) return;
    queue_.push_back(std::move(fn));
  }
  g_main_context_wakeup(context_);
}

bool glib_main_loop::has_jobs() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

std::size_t glib_main_loop::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t glib_main_loop::run_batch() {
  std::size_t count = 0;
  while (count < batch_size && !quit_.load()) {
    task fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    ++count;
    ++ran_;
    try {
      fn();
    } catch (...) {
      uncaught(__PRETTY_FUNCTION__, std::current_exception());
    }
  }
  return count;
}

void glib_main_loop::uncaught(char const* where, std::exception_ptr e) {
  std::string what = "(not a standard exception)";
  try {
    std::rethrow_exception(std::move(e));
  } catch (std::exception const& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%s uncaught exception %s\n", where, what.c_str());
  std::fflush(stderr);
  quit();
}

void glib_main_loop::run() {
  while (!quit_.load()) g_main_context_iteration(context_, TRUE);
}

std::size_t glib_main_loop::run_for(std::chrono::milliseconds max_wait) {
  std::size_t const before = ran_;
  bool expired = false;
  GSource* timer =
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, max_wait.count())));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context_);
  while (!expired && !quit_.load()) g_main_context_iteration(context_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return ran_ - before;
}

bool glib_main_loop::run_until(std::function<bool()> const& pred,
                               std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline || quit_.load()) return pred();
    // Short slices so that a condition changed by another thread is seen.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    run_for(std::min(left, std::chrono::milliseconds(10)) + std::chrono::milliseconds(1));
  }
}

void glib_main_loop::quit() {
  // Once quit_ is set, the loop's owner may return from run() and destroy
  // this object: nothing of it is touched after the locked part (the
  // destructor waits for that part).
  GMainContext* context = g_main_context_ref(context_);
  std::deque<task> dropped;
  {
    std::lock_guard lock(mutex_);
    quit_.store(true);
    dropped.swap(queue_);
  }
  // Dropped jobs are destroyed here, outside the lock: a run_sync job's
  // destructor wakes its waiter with "".
  dropped.clear();
  g_main_context_wakeup(context);
  g_main_context_unref(context);
}

bool glib_main_loop::quitting() const { return quit_.load(); }

namespace {

// What a run_sync caller waits on. Set once: by the job, or by its
// destruction unrun (quit dropped it).
struct sync_slot {
  std::mutex mutex;  // guards done and answer
  std::condition_variable cv;
  bool done = false;
  std::string answer;

  void set(std::string value) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      answer = std::move(value);
    }
    cv.notify_all();
  }
};

// Owned by the queued job: answers "" when the job is dropped without running.
struct sync_guard {
  std::shared_ptr<sync_slot> slot;
  ~sync_guard() {
    if (slot) slot->set({});
  }
};

}  // namespace

std::string run_sync(glib_main_loop& loop, std::function<std::string()> fn) {
  if (loop.quitting()) return {};
  if (loop.on_loop_thread()) return fn();
  auto slot = std::make_shared<sync_slot>();
  auto guard = std::make_shared<sync_guard>();
  guard->slot = slot;
  loop.post([guard, fn = std::move(fn)] {
    std::string answer;
    try {
      answer = fn();
    } catch (...) {
      guard->slot->set({});
      throw;
    }
    guard->slot->set(std::move(answer));
  });
  guard.reset();
  std::unique_lock lock(slot->mutex);
  // Bounded by the loop: the job runs, or quit() drops it and wakes us.
  slot->cv.wait(lock, [&] { return slot->done; });
  return slot->answer;
}

}  // namespace velmora
