#include "core/paths/user_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/base/last_error.hpp"

namespace velmora {
namespace {

std::error_code make_one(std::string const& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // mkdir's mode passes through the umask; a created folder is exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return last_error();
    return {};
  }
  int const err = errno;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {err, std::generic_category()};
}

// An existing folder of this user loses every right of group and others, as
// a created one has none. Opened first so that the mode checked and the
// mode changed are those of one folder; a folder of another owner, a link
// and a failure leave everything as it is.
void tighten_owned(std::string const& folder) {
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

}  // namespace

std::string home_folder() {
  if (char const* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string executable_path() {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // A replaced executable (an update while running) still names its file.
      constexpr std::string_view deleted = " (deleted)";
      if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
  return {};
}

std::string executable_name() {
  std::string const exe = executable_path();
  auto slash = exe.rfind('/');
  std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  return name.empty() ? std::string("velmora") : name;
}

std::string xdg_base_folder(char const* variable, std::string_view home_relative) {
  if (char const* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
  std::string home = home_folder();
  if (home.empty()) return {};
  if (!home.ends_with('/')) home += '/';
  home += home_relative;
  return home;
}

std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::error_code make_private_folder(std::string const& path) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  // Every prefix ending before a '/' (and the whole path), shortest first.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    if (auto ec = make_one(path.substr(0, pos))) return ec;
  }
  if (!path.ends_with('/')) {
    if (auto ec = make_one(path)) return ec;
  }
  tighten_owned(path);
  return {};
}

}  // namespace velmora
