#pragma once
// Background queues of the shell: a pool of threads for blocking work
// (xdg-mime, file writes) and strands on it, each running its jobs one at a
// time in order ("helper install"). The program joins the pool after
// will-terminate, so queued work finishes before the process ends. post
// from any thread; join from the thread that owns the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class thread_pool {
 public:
  using task = std::function<void()>;
  explicit thread_pool(std::size_t threads);
  ~thread_pool();  // join()
  thread_pool(thread_pool const&) = delete;
  thread_pool& operator=(thread_pool const&) = delete;

  // Runs fn on one of the threads; after join() it is dropped. A job's
  // exception is logged on stderr and the thread goes on.
  void post(task fn);
  // Runs what is queued, then ends the threads. Idempotent.
  void join();

 private:
  void work();

  std::mutex mutex_;  // guards queue_ and joining_
  std::condition_variable cv_;
  std::deque<task> queue_;
  bool joining_ = false;
  std::vector<std::thread> threads_;
};

class strand {
 public:
  explicit strand(thread_pool& pool);
  void post(thread_pool::task fn);

 private:
  struct state {
    std::mutex mutex;  // guards queue and running
    std::deque<thread_pool::task> queue;
    bool running = false;
  };
  static void drain(std::shared_ptr<state> const& s);

  thread_pool& pool_;
  std::shared_ptr<state> state_;
};

}  // namespace velmora
