/*
 * Runs posted jobs on one thread that is started by the first post() and ended by stop() or the
 * destructor. The queue, the stop flag and the thread handle sit in a shared state behind one
 * mutex.
 */
#include "libtorrent-webui/src/remote/relay_worker.hpp"

namespace velmora::remote {

relay_worker::~relay_worker() {
  if (on_worker_thread()) {
    std::lock_guard lock(s_->mutex);
    s_->stopping = true;
    s_->jobs.clear();
    // A thread cannot join itself. Detaching is enough, because run() owns a reference to the
    // state.
    if (s_->thread.joinable()) s_->thread.detach();
    return;
  }
  stop();
}

bool relay_worker::on_worker_thread() const {
  std::lock_guard lock(s_->mutex);
  return s_->thread.joinable() && std::this_thread::get_id() == s_->id;
}

bool relay_worker::post(std::function<void()> job) {
  std::lock_guard lock(s_->mutex);
  if (s_->stopping) return false;
  s_->jobs.push_back(std::move(job));
  if (!s_->thread.joinable()) {
    s_->thread = std::thread(&relay_worker::run, s_);
    s_->id = s_->thread.get_id();
  }
  s_->wake.notify_one();
  return true;
}

void relay_worker::stop() {
  std::thread joining;
  // Declared outside the locked block, so the dropped jobs are destroyed after the mutex is
  // released; their destructors may run code of their owners.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s_->mutex);
    s_->stopping = true;
    dropped.swap(s_->jobs);
    joining = std::move(s_->thread);
  }
  s_->wake.notify_all();
  if (joining.joinable()) joining.join();
}

void relay_worker::run(std::shared_ptr<state> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
    if (s->stopping) return;
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    // The job runs unlocked, so post() and stop() do not wait for it to get the mutex.
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    // What the job held (its owner too, maybe) goes before the next wait.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace velmora::remote
