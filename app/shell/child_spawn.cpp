#include "app/shell/child_spawn.hpp"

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

pid_t start(std::vector<std::string> const& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  clean_spawn_attr attr;
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ) != 0) return -1;
  return pid;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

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
    g_source_unref(source);
  } else {
    // Kernels before 5.3: GLib's own child watch reaps it.
    GSource* source = g_child_watch_source_new(pid);
    g_source_set_callback(
        source, G_SOURCE_FUNC(+[](GPid p, gint, gpointer) { g_spawn_close_pid(p); }), nullptr,
        nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
  return pid;
}

std::optional<int> run_and_wait(std::vector<std::string> const& argv,
                                std::chrono::milliseconds limit) {
  pid_t const pid = start(argv);
  if (pid < 0) return std::nullopt;
  int const fd = pidfd_open(pid);
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      int const r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace velmora
