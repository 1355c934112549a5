#pragma once
// Waits for one child process to end, through its pidfd on an io_context:
// reaps only that child (no SIGCHLD handler, no waitpid(-1)). Network thread
// only (the thread that runs the io_context).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "wallet/helper_launch.hpp"

namespace velmora::wallet::detail {

class proc_exit_handler {
 public:
  // The exit code, or the number of the signal that ended the process, or -1
  // with the error when the wait failed or was cancelled.
  using handler = std::function<void(std::int32_t exit_value, boost::system::error_code)>;

  explicit proc_exit_handler(boost::asio::io_context& ios);
  // Forgets the watched process without killing or reaping it.
  // NOLINTNEXTLINE(bugprone-exception-escape): only the timer's cancel could throw, see release()
  ~proc_exit_handler();
  proc_exit_handler(proc_exit_handler const&) = delete;
  proc_exit_handler& operator=(proc_exit_handler const&) = delete;

  // Watches the process behind `pidfd` (replacing any earlier watch, whose
  // handler is then never called); `done` is called once.
  void async_wait(unique_fd pidfd, handler done);
  // A pending wait reports (-1, operation_aborted).
  void cancel();
  // SIGKILL to the watched process; false when none is watched.
  bool kill();
  // Drops the watch without calling its handler; the process runs on.
  void release();

  struct state;  // the watch; outlives the handler while a wait is pending

 private:
  boost::asio::io_context& ios_;
  std::shared_ptr<state> state_;
};

}  // namespace velmora::wallet::detail
