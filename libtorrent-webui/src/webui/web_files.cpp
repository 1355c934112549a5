/*
 * Finds the bytes of one web UI file and keeps the search order of its sources. load() tries a
 * loose file, read directly under the size cap, and only then picks an archive path and hands name
 * and cap check to archive_. Both readers write to their output on success alone, so a failed
 * attempt leaves nothing behind for the next.
 */
#include "libtorrent-webui/src/webui/web_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths/paths.hpp"

namespace velmora {
namespace {

bool is_regular_file(std::string const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole content of a regular file no bigger than the cap; none when it
// cannot be opened or read whole.
bool read_regular_file(std::string const& path, std::string& out) {
  // Non-blocking so that a FIFO planted in the folder cannot hold a worker.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // Asked of the open descriptor, not of the path, so type and size belong to the very file read
  // below.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= web_files::max_file_size;
  std::string buf;
  if (ok) {
    buf.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t const n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A file cut short since fstat ends here, and got then stays below the size.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == buf.size();
  }
  ::close(fd);
  if (ok) out = std::move(buf);
  return ok;
}

}  // namespace

std::string web_files::archive_path() {
  std::string in_data = data_file_path(webui_archive_name);
  if (is_regular_file(in_data)) return in_data;
  std::string in_resources = join_path(resource_folder_path(), webui_archive_name);
  if (is_regular_file(in_resources)) return in_resources;
  return {};
}

std::string web_files::load(std::string_view name) {
  std::string out;
  std::string const loose = join_path(join_path(resource_folder_path(), "webui"), name);
  if (read_regular_file(loose, out)) return out;

  std::string const archive = archive_path();
  auto r =
      archive.empty() ? zip_archive_cache::result::no_archive : archive_.read(archive, name, out);
  // Reached for an absent or unopenable archive only: one that merely lacks the entry ends the
  // search.
  if (r == zip_archive_cache::result::no_archive)
    r = archive_.read(std::string(webui_archive_name), name, out);
  if (r != zip_archive_cache::result::found) out.clear();
  return out;
}

}  // namespace velmora
