/*
 * Starts child programs with posix_spawnp and collects their exit status so that no zombies stay
 * behind. The three public functions share start; after it, spawn_reaped leaves the reaping to a
 * GLib source, while run_and_wait and run_and_read block in finish. A pidfd turns the child's end
 * into something that can be polled, and each path has a fallback for when none can be opened.
 */
#include "app/shell/child_spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

extern char** environ;

namespace velmora {
namespace {

// posix_spawn attributes: empty mask, default dispositions.
class clean_spawn_attr {
 public:
  // Blocked and ignored signals survive an exec, so both are reset here. The two sets take effect
  // only through the flags set in the last line.
  clean_spawn_attr() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~clean_spawn_attr() { posix_spawnattr_destroy(&attr_); }
  clean_spawn_attr(clean_spawn_attr const&) = delete;
  clean_spawn_attr& operator=(clean_spawn_attr const&) = delete;
  posix_spawnattr_t const* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// out_fd >= 0 becomes the child's standard output.
pid_t start(std::vector<std::string> const& argv, int out_fd = -1) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  clean_spawn_attr attr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 does not inherit close-on-exec, so it stays open in the program
  // although the pipe's own descriptors close.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, an error number, and not through -1 and
  // errno.
  int const r = ::posix_spawnp(&pid, args[0], &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Runs once the pidfd is readable, which means the child has ended, so waitid does not block. It
// owns the descriptor and closes it, and its return value removes the source.
gboolean reap_pidfd(gint fd, GIOCondition, gpointer) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  ::close(fd);
  return G_SOURCE_REMOVE;
}

}  // namespace

pid_t spawn_reaped(std::vector<std::string> const& argv, GMainContext* context) {
  pid_t const pid = start(argv);
  if (pid < 0) return -1;
  if (context == nullptr) context = g_main_context_default();
  int const fd = pidfd_open(pid);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(reap_pidfd), nullptr, nullptr);
    g_source_attach(source, context);
    // The context holds its own reference after the attach, so the source lives on until its
    // callback removes it. The child is reaped only when something iterates that context.
    g_source_unref(source);
  } else {
    // Kernels before 5.3: GLib's own child watch reaps it.
    GSource* source = g_child_watch_source_new(pid);
    g_source_set_callback(source,
                          G_SOURCE_FUNC(+[](GPid p, gint, gpointer) { g_spawn_close_pid(p); }),
                          nullptr, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
  return pid;
}

namespace {

// Waits for pid's end (reading out_fd into out meanwhile, when given); kills
// it at the limit. The exit status, or nothing.
std::optional<int> finish(pid_t pid, std::chrono::milliseconds limit, int out_fd, std::string* out,
                          std::size_t max_bytes) {
  int const fd = pidfd_open(pid);
  auto const deadline = std::chrono::steady_clock::now() + limit;
  bool exited = fd < 0;  // without a pidfd: a plain wait below
  bool reading = out_fd >= 0;
  // Goes on until the child has ended and, when output is read, the pipe has reached its end:
  // output may still be waiting in the pipe after the exit.
  while (!exited || reading) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also reached when the child has exited but a descendant keeps the pipe open. The child is
    // not yet reaped then, so the signal changes nothing and waitpid still gives its real status.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, so a side that is finished no longer wakes the loop.
    pollfd p[2] = {{exited ? -1 : fd, POLLIN, 0}, {reading ? out_fd : -1, POLLIN, 0}};
    int const r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    // A timeout or an interruption goes back to the top, where the time left is worked out anew,
    // so interruptions do not extend the limit.
    if (r <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) exited = true;
    // POLLHUP can arrive with data still unread, so reading goes on until read returns 0.
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[4096];
      ssize_t const n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0) {
        reading = false;
      } else if (out->size() < max_bytes) {
        // Output past the maximum is still read but dropped, so the child does not block on a full
        // pipe. With 65000 bytes held and a maximum of 65536, a block of 4096 adds 536.
        out->append(buf, std::min(static_cast<std::size_t>(n), max_bytes - out->size()));
      }
    }
  }
  if (fd >= 0) ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

std::optional<int> run_and_wait(std::vector<std::string> const& argv,
                                std::chrono::milliseconds limit) {
  pid_t const pid = start(argv);
  if (pid < 0) return std::nullopt;
  return finish(pid, limit, -1, nullptr, 0);
}

std::optional<std::string> run_and_read(std::vector<std::string> const& argv,
                                        std::chrono::milliseconds limit, std::size_t max_bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The parent's write end is closed right after the start. If it stayed open, the pipe would
  // never reach its end and finish would wait until the limit.
  pid_t const pid = start(argv, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  auto const status = finish(pid, limit, fds[0], &out, max_bytes);
  ::close(fds[0]);
  // An empty optional also differs from 0, so a killed child's partial output is discarded like
  // that of a failed one.
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace velmora
