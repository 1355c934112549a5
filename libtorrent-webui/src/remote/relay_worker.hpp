#pragma once
// The one thread on which relayed web-UI calls run (actions, the list and
// the writing of their reply), away from the engine's network thread: an
// action may take long ("create-torrent") or wait for the desktop
// ("show-fs-picker"), and the network thread must go on meanwhile.
//
// Jobs run one at a time, in the order given. The thread starts with the
// first job. Threads: post() from any thread; stop() from any thread but
// the worker's own. A job must not throw (what escapes is swallowed).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::remote {

class relay_worker {
 public:
  relay_worker() = default;
  // Stops; on the worker's own thread (its last job held the owner) the
  // thread is left to end by itself.
  ~relay_worker();
  relay_worker(relay_worker const&) = delete;
  relay_worker& operator=(relay_worker const&) = delete;

  // False, with the job dropped, once stop() has begun.
  bool post(std::function<void()> job);

  // Drops the jobs not yet begun, waits for the running one and joins the
  // thread. The wait lasts as long as that job: the caller first ends what
  // could keep an action waiting (file pickers, torrent creation).
  void stop();

  bool on_worker_thread() const;

 private:
  // Shared with the thread, which may outlive this object (see the
  // destructor).
  struct state {
    mutable std::mutex mutex;  // guards every member
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
    std::thread::id id;
  };
  static void run(std::shared_ptr<state> s);

  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace velmora::remote
