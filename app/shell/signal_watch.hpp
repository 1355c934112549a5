#pragma once
// SIGINT, SIGTERM and SIGHUP on a thread of their own: the first asks the
// program to stop in order (SIGHUP, the end of the session, is the power-off
// quit: no prompt), a second one during a long stop ends the process at once.
#include <functional>
#include <thread>

namespace velmora {

class signal_watch {
 public:
  // Blocks the signals in the calling thread (and so in every thread it
  // starts later): call before creating other threads.
  explicit signal_watch(std::function<void()> on_first);
  ~signal_watch();
  signal_watch(signal_watch const&) = delete;
  signal_watch& operator=(signal_watch const&) = delete;

 private:
  std::thread thread_;
};

}  // namespace velmora
