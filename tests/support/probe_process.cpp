/*
 * Starts a child with its output on a pipe and its error text in a temporary file, then lets a
 * test wait for lines or for the exit. wait_line walks the stored lines and calls read_more when
 * it runs out; read_more cuts the pipe's bytes into lines and keeps the unfinished tail. wait_exit
 * stores the code in exit_, which also tells the destructor that the child has been reaped.
 */
#include "tests/support/probe_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::test {
namespace {

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  // Clamped at zero because poll takes a negative time-out as no time-out at all.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

}  // namespace

probe_process::probe_process(std::vector<std::string> argv, std::filesystem::path const& cwd,
                             std::map<std::string, std::string> const& env) {
  static int counter = 0;
  err_path_ = std::filesystem::temp_directory_path() /
              ("velmora-shell-probe-" + std::to_string(::getpid()) + "-" +
               std::to_string(++counter) + ".err");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor 1
  // does not carry the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals pass through exec, so the child gets an empty mask and default
  // handling whatever the test program has set.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so A=b=c becomes key A with value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables so that the caller's values win, with one entry per
  // name.
  for (auto const& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto const& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and args point into env_strings and argv, so neither may change before the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int const r = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // With the parent's write end closed, the read end can report the end of output once the child's
  // side is closed.
  out_fd_ = fds[0];
  // The destructor does not run when the constructor throws, so the pipe is closed by hand.
  if (r != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

probe_process::~probe_process() {
  // Once exit_ is set the pid has been reaped and may belong to another process, so it must not be
  // signalled.
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  ::close(out_fd_);
  std::error_code ec;
  std::filesystem::remove(err_path_, ec);
}

bool probe_process::read_more(std::chrono::steady_clock::time_point deadline) {
  pollfd p{out_fd_, POLLIN, 0};
  int const r = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
  // An interrupted poll returns true to make wait_line try again; a time-out returns false.
  if (r <= 0) return r < 0 && errno == EINTR;
  char buf[4096];
  ssize_t const n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  partial_.append(buf, static_cast<std::size_t>(n));
  // One read may end in mid-line: "ab" followed by "c\nde\nf" gives the lines "abc" and "de" and
  // leaves "f" for the next read. Text without a final newline never becomes a line.
  for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> probe_process::wait_line(std::string const& prefix,
                                                    std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (next_ < lines_.size()) {
      // Lines that do not match are passed over for good: a later call with another prefix does
      // not see them, though lines() still has them.
      std::string const& l = lines_[next_++];
      if (l.starts_with(prefix)) return l;
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::optional<int> probe_process::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so repeated calls answer from the stored code.
  if (exit_) return exit_;
  pollfd p{pidfd_, POLLIN, 0};
  auto const deadline = std::chrono::steady_clock::now() + limit;
  // The pidfd becomes readable when the child ends, so the waitpid below does not hang; an
  // interrupted poll goes round again until the deadline.
  while (::poll(&p, 1, static_cast<int>(left_until(deadline).count())) <= 0) {
    if (left_until(deadline).count() == 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  // A child killed by SIGKILL, signal 9, gives 137.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_;
}

std::string probe_process::stderr_text() const {
  std::ifstream in(err_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace velmora::test
