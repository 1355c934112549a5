/*
 * Starts a child with posix_spawn and hands back its pid together with an owning pidfd.
 * spawn_process fills the file actions and attributes, whose wrappers free them on every exit,
 * then spawns, then opens the pidfd. A failed step throws; if the child already runs by then, it
 * is killed and reaped first.
 */
#include "wallet/helper_launch.hpp"

#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

extern char** environ;

namespace velmora::wallet {

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  // Without this test, a move onto itself would close the descriptor and keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

int unique_fd::release() noexcept {
  int const fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// The posix_spawn functions return the error number instead of setting errno, so rc itself becomes
// the error code.
void check(int rc, char const* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

struct file_actions {
  posix_spawn_file_actions_t a;
  file_actions() { check(::posix_spawn_file_actions_init(&a), "posix_spawn_file_actions_init"); }
  ~file_actions() { ::posix_spawn_file_actions_destroy(&a); }
  file_actions(file_actions const&) = delete;
  file_actions& operator=(file_actions const&) = delete;
};

struct spawn_attributes {
  posix_spawnattr_t a;
  spawn_attributes() { check(::posix_spawnattr_init(&a), "posix_spawnattr_init"); }
  ~spawn_attributes() { ::posix_spawnattr_destroy(&a); }
  spawn_attributes(spawn_attributes const&) = delete;
  spawn_attributes& operator=(spawn_attributes const&) = delete;
};

}  // namespace

spawned_process spawn_process(std::string const& path, std::span<std::string const> args,
                              std::string const& working_dir) {
  file_actions actions;
  // The child changes directory before it executes the program, so a relative path is looked up
  // from working_dir, not from our directory.
  check(::posix_spawn_file_actions_addchdir_np(&actions.a, working_dir.c_str()),
        "posix_spawn_file_actions_addchdir_np");
  check(::posix_spawn_file_actions_addclosefrom_np(&actions.a, 3),
        "posix_spawn_file_actions_addclosefrom_np");

  // An ignored SIGPIPE or a blocked signal of ours must not reach the helper.
  spawn_attributes attrs;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  check(::posix_spawnattr_setsigmask(&attrs.a, &none), "posix_spawnattr_setsigmask");
  check(::posix_spawnattr_setsigdefault(&attrs.a, &all), "posix_spawnattr_setsigdefault");
  // The two sets above have no effect unless their flags are set here.
  check(::posix_spawnattr_setflags(&attrs.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");

  std::vector<char*> argv;
  // Room for path, args and the closing null. The pointers borrow from the caller's strings, which
  // outlive the call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  spawned_process out;
  check(::posix_spawn(&out.pid, path.c_str(), &actions.a, &attrs.a, argv.data(), environ),
        "posix_spawn");
  // Nobody else reaps our children, so the pid stays ours until we wait.
  out.pidfd = unique_fd(::pidfd_open(out.pid, 0));
  if (!out.pidfd) {
    // Saved first because kill and waitpid may overwrite errno.
    int const err = errno;
    ::kill(out.pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind; an interrupted wait is repeated.
    while (::waitpid(out.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(err, std::generic_category(), "pidfd_open");
  }
  return out;
}

}  // namespace velmora::wallet
