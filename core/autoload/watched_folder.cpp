#include "core/autoload/watched_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/last_error.hpp"

namespace velmora {
namespace {

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

class fd_closer {
 public:
  explicit fd_closer(int fd) : fd_(fd) {}
  ~fd_closer() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_closer(fd_closer const&) = delete;
  fd_closer& operator=(fd_closer const&) = delete;

 private:
  int fd_;
};

// A name readdir gave for this folder: never a path.
bool plain_name(std::string const& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

file_identity identity_of(struct stat const& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

watched_folder::watched_folder(std::string const& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

watched_folder::~watched_folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> watched_folder::list(std::size_t max_entries) const {
  std::vector<std::string> names;
  if (fd_ < 0) return names;
  // fdopendir takes the descriptor it is given: hand it a copy positioned at
  // the start, so that every listing sees the whole folder.
  int const copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  std::unique_ptr<DIR, dir_closer> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (names.size() < max_entries) {
    errno = 0;
    dirent const* e = ::readdir(dir.get());
    if (!e) break;  // the end, or a failed listing: what was listed stands
    std::string name(e->d_name);
    if (plain_name(name)) names.push_back(std::move(name));
  }
  return names;
}

std::error_code watched_folder::read_regular_file(std::string const& name, std::size_t max_size,
                                                  std::vector<char>& out, file_identity& id) const {
  out.clear();
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  // Looked at before opening, so that a pipe or device is never opened.
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_size)
    return std::make_error_code(std::errc::file_too_large);

  int const fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  fd_closer const closer(fd);
  // The entry may have been swapped since it was looked at.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return last_error();
  if (!S_ISREG(opened.st_mode)) return std::make_error_code(std::errc::not_supported);
  if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > max_size)
    return std::make_error_code(std::errc::file_too_large);

  // One byte more than the size tells a file that is still being written;
  // it is read again at a later scan.
  auto const expected = static_cast<std::size_t>(opened.st_size);
  out.resize(expected + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t const n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto const ec = last_error();
      out.clear();
      return ec;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != expected) {
    out.clear();
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  out.resize(got);
  id = identity_of(opened);
  return {};
}

std::error_code watched_folder::remove(std::string const& name) const {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return last_error();
  return {};
}

}  // namespace velmora
