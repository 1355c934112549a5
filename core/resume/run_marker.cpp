/*
 * Detects a leftover marker file, then writes this run's own.
 */
#include "core/resume/run_marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/base/atomic_file.hpp"

namespace velmora::resume {

run_marker::run_marker(std::string path) : path_(std::move(path)) {
  struct stat st {};
  // Must run before the write, or it would find this run's marker. lstat counts even a dangling
  // symlink.
  previous_run_unclean_ = ::lstat(path_.c_str(), &st) == 0;
  constexpr std::string_view content = "running\n";
  written_ = !write_file_atomically(path_, content);
}

void run_marker::remove() {
  ::unlink(path_.c_str());
  written_ = false;
}

}  // namespace velmora::resume
