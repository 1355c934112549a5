#pragma once
// Starting the wallet helper as a child process: an argv vector, a working
// directory, the program's environment, and no descriptor of ours beyond
// 0-2 (a helper that outlives us holds none of our sockets or locks).
// Callable from any thread.
#include <sys/types.h>

#include <span>
#include <string>

namespace velmora::wallet {

// An owned file descriptor, closed on destruction.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(unique_fd const&) = delete;
  unique_fd& operator=(unique_fd const&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  int release() noexcept;
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct spawned_process {
  pid_t pid = -1;
  unique_fd pidfd;  // refers to the child; its exit makes it readable
};

// Starts `path` with argv [path, args...] in `working_dir`. Signal mask and
// dispositions start from the defaults. Throws std::system_error when the
// program cannot be started (a missing or non-executable helper included).
spawned_process spawn_process(std::string const& path, std::span<std::string const> args,
                              std::string const& working_dir);

}  // namespace velmora::wallet
