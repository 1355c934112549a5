#pragma once
// A child program for the shell's tests: argv vector, working folder and
// extra environment; its standard output read line by line with bounded
// waits, its exit awaited through a pidfd.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora::test {

class probe_process {
 public:
  probe_process(std::vector<std::string> argv, std::filesystem::path const& cwd,
                std::map<std::string, std::string> const& env);
  ~probe_process();  // kills the child when it still runs
  probe_process(probe_process const&) = delete;
  probe_process& operator=(probe_process const&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output starting with prefix (earlier lines are kept);
  // nothing when the output ends or limit passes first.
  std::optional<std::string> wait_line(std::string const& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every complete line read so far.
  std::vector<std::string> const& lines() const { return lines_; }
  // The exit code (128 + signal number for a signal), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string stderr_text() const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_;
  std::filesystem::path err_path_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;  // first line not yet returned by wait_line
};

}  // namespace velmora::test
