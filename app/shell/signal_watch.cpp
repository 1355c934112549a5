/*
 * Turns stop signals into ordinary calls on a dedicated thread: the constructor blocks them, and
 * the thread, which inherits that mask, takes them one at a time with sigwait.
 */
#include "app/shell/signal_watch.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace velmora {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);   // the session ends: power-off, quit without a prompt
  sigaddset(&set, SIGUSR1);  // our own wake-up at destruction
  return set;
}

}  // namespace

signal_watch::signal_watch(std::function<void()> on_first) {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([set, on_first = std::move(on_first)] {
    int count = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      if (++count == 1) {
        try {
          on_first();
        } catch (...) {
        }
      } else {
        static char const msg[] = "velmora: second signal, exiting now\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(130);
      }
    }
  });
}

signal_watch::~signal_watch() {
  // SIGUSR1 is blocked too, so it stays pending until the next sigwait, even while on_first still
  // runs; the join then waits for that callback to return.
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

}  // namespace velmora
