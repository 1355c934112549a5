#include "wallet/proc_exit_handler.hpp"

#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmora::wallet::detail {

struct proc_exit_handler::state {
  explicit state(boost::asio::io_context& ios, int fd) : pidfd(ios, fd), retry(ios) {}
  boost::asio::posix::stream_descriptor pidfd;
  // A zombie that another process traces cannot be collected yet: the pidfd
  // is readable while waitid says EAGAIN. Then the wait polls.
  boost::asio::steady_timer retry;
  int retries = 0;
  handler done;
};

namespace {

using state_ptr = std::shared_ptr<proc_exit_handler::state>;
using result = std::pair<std::int32_t, boost::system::error_code>;

constexpr int max_retries = 4000;  // over an hour at the longest interval

// Collects the exit of the process behind the non-blocking `fd`; EAGAIN
// while it cannot be collected.
result collect(int fd) {
  siginfo_t info{};
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) == 0) {
      // CLD_EXITED: the exit code; CLD_KILLED or CLD_DUMPED: the signal.
      return {info.si_status, {}};
    }
    if (errno != EINTR) break;
  }
  return {-1, boost::system::error_code(errno, boost::system::system_category())};
}

void finish(state_ptr const& s, result const& r) {
  auto done = std::move(s->done);
  s->done = nullptr;
  boost::system::error_code ignored;
  s->pidfd.close(ignored);
  done(r.first, r.second);
}

void on_ready(state_ptr const& s, boost::system::error_code const& ec) {
  if (!s->done) return;  // released meanwhile
  if (ec) return finish(s, {-1, ec});
  auto const r = collect(s->pidfd.native_handle());
  if (r.second != boost::system::errc::resource_unavailable_try_again || s->retries >= max_retries)
    return finish(s, r);
  auto const interval = std::chrono::milliseconds(std::min(1000, 10 << std::min(s->retries, 7)));
  ++s->retries;
  s->retry.expires_after(interval);
  s->retry.async_wait([s](boost::system::error_code const& waited) { on_ready(s, waited); });
}

}  // namespace

proc_exit_handler::proc_exit_handler(boost::asio::io_context& ios) : ios_(ios) {}

// The timer's cancel throws only when the reactor fails to cancel, which
// epoll's does not.
// NOLINTNEXTLINE(bugprone-exception-escape): see above
proc_exit_handler::~proc_exit_handler() { release(); }

void proc_exit_handler::async_wait(unique_fd pidfd, handler done) {
  release();
  auto s = std::make_shared<state>(ios_, pidfd.release());
  s->done = std::move(done);
  state_ = s;
  s->pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [s](boost::system::error_code const& ec) { on_ready(s, ec); });
}

void proc_exit_handler::cancel() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->pidfd.cancel(ignored);
  state_->retry.cancel();
}

bool proc_exit_handler::kill() {
  if (!state_ || !state_->done || !state_->pidfd.is_open()) return false;
  return ::pidfd_send_signal(state_->pidfd.native_handle(), SIGKILL, nullptr, 0) == 0;
}

void proc_exit_handler::release() {
  if (!state_) return;
  state_->done = nullptr;
  boost::system::error_code ignored;
  state_->pidfd.close(ignored);
  state_->retry.cancel();
  state_.reset();
}

}  // namespace velmora::wallet::detail
