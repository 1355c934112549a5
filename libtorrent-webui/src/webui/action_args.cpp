/*
 * Hands query parsing and boolean reading to the shared action helpers, and answers two questions
 * about the disk by asking the system directly.
 */
#include "libtorrent-webui/src/webui/action_args.hpp"

#include "libtorrent-webui/src/create/action_args.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace velmora {

std::map<std::string, std::string, std::less<>> parse_query_args(std::string_view args) {
  return velmora::parse_action_args(args);
}

bool setting_value_to_bool(std::string_view text) { return velmora::arg_to_bool(text); }

bool is_folder_writable(std::string const& folder) {
  auto const ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string probe = folder;
  // An empty folder becomes "/", so the root is probed; "/data" with tick count 123 gives
  // "/data/123".
  if (probe.empty() || probe.back() != '/') probe += '/';
  probe += std::to_string(ticks);
  // O_EXCL and O_NOFOLLOW: the probe never opens (or later deletes) a file
  // that was already there.
  int const fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A missing folder or a name already taken also counts as not writable.
  if (fd < 0) return false;
  ::close(fd);
  // The folder must allow removal as well as creation.
  return ::unlink(probe.c_str()) == 0;
}

std::int64_t free_disk_space(std::string const& path) {
  struct statvfs vfs {};
  // -1 keeps a failed query apart from a full disk, which gives 0.
  if (::statvfs(path.c_str(), &vfs) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return static_cast<std::int64_t>(vfs.f_frsize) * static_cast<std::int64_t>(vfs.f_bavail);
}

}  // namespace velmora
