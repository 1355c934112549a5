/*
 * Runs posted jobs on a fixed set of threads and, through strands, in order without tying up a
 * thread per strand. Workers take jobs from one shared queue. A strand keeps its own queue and
 * posts a single drain job to the pool, which empties that queue.
 */
#include "app/shell/work_queues.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace velmora {
namespace {

// A job's escaping exception is logged; the thread goes on.
void run_job(thread_pool::task const& fn) {
  try {
    fn();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s uncaught exception %s\n", __PRETTY_FUNCTION__, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s uncaught exception\n", __PRETTY_FUNCTION__);
  }
}

}  // namespace

thread_pool::thread_pool(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
    threads_.emplace_back([this] { work(); });
}

thread_pool::~thread_pool() { join(); }

void thread_pool::post(task fn) {
  {
    std::lock_guard lock(mutex_);
    if (joining_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void thread_pool::join() {
  {
    std::lock_guard lock(mutex_);
    joining_ = true;
  }
  // Wakes all workers, since each one has to see joining_ to end.
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void thread_pool::work() {
  for (;;) {
    task fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return joining_ || !queue_.empty(); });
      // Tested on the queue rather than on joining_, so jobs queued before the join still run.
      if (queue_.empty()) return;  // joining and nothing left
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    run_job(fn);
  }
}

strand::strand(thread_pool& pool) : pool_(pool), state_(std::make_shared<state>()) {}

void strand::post(thread_pool::task fn) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
    // Only the post that turns running from false to true starts a drain; this keeps two jobs of a
    // strand from overlapping. The drain shares ownership of the state, so it may outlast the
    // strand object.
    start = !std::exchange(state_->running, true);
  }
  if (start) pool_.post([s = state_] { drain(s); });
}

void strand::drain(std::shared_ptr<state> const& s) {
  for (;;) {
    thread_pool::task fn;
    {
      std::lock_guard lock(s->mutex);
      if (s->queue.empty()) {
        // Cleared under the same lock that found the queue empty, so a job posted just afterwards
        // starts a new drain.
        s->running = false;
        return;
      }
      fn = std::move(s->queue.front());
      s->queue.pop_front();
    }
    run_job(fn);
  }
}

}  // namespace velmora
