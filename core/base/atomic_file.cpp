/*
 * Replaces or loads a whole file with plain POSIX calls and returns the errno of the step that
 * failed. A write goes through a sibling temp file in the order write, fsync, close, rename, and
 * then syncs the folder; once the temp file is open, a failure up to and including the rename
 * removes it. A read takes its size from fstat and hands the bytes over only when all of them have
 * arrived.
 */
#include "core/base/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/last_error.hpp"

namespace velmora {
namespace {

// Closes a descriptor on every path out of a function.
struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// "a/b.json" gives "a", "b.json" gives "." and "/b.json" gives "/".
std::string parent_of(std::string const& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::error_code write_file_atomically(std::string const& path, std::span<char const> data,
                                      unsigned mode) {
  // In the target's own folder, because rename() cannot move a file to another file system.
  std::string const tmp = path + ".tmp";
  {
    fd_guard f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return last_error();
    // The mode given to open() is filtered by the umask; make it exact.
    if (::fchmod(f.fd, mode) != 0) {
      // Taken before unlink(), which may overwrite errno.
      auto ec = last_error();
      ::unlink(tmp.c_str());
      return ec;
    }
    char const* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(f.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return ec;
      }
      // write() may accept less than asked: 40 of 100 bytes leaves 60 for the next round.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      auto ec = last_error();
      ::unlink(tmp.c_str());
      return ec;
    }
    // Closed by hand because close() can still report a write error. The guard gives the
    // descriptor up first, or it would close the same number again.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) {
      auto ec = last_error();
      ::unlink(tmp.c_str());
      return ec;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return ec;
  }
  // Make the rename itself durable; failing here loses nothing that was there.
  fd_guard dir{::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

std::error_code read_file(std::string const& path, std::string& out, std::size_t max_size) {
  out.clear();
  fd_guard f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return last_error();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return last_error();
  if (static_cast<std::size_t>(st.st_size) > max_size)
    return std::make_error_code(std::errc::file_too_large);
  std::string buf(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // shrank under us
    got += static_cast<std::size_t>(n);
  }
  // The only place that fills out, so each error return leaves it empty.
  out = std::move(buf);
  return {};
}

}  // namespace velmora
