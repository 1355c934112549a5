/*
 * Reads the archive entry by entry and writes each into a folder made for this call, stopping at
 * the first error. zip_extract opens the archive before it makes the folder, so an unreadable file
 * leaves nothing to remove; extract_all then checks an entry's name, flags, mode and declared size
 * before touching the disk for it, and counts its bytes as they arrive. Paths are walked with
 * directory descriptors starting at the new folder's own, not by joined text. An error from
 * extract_all makes zip_extract delete the folder, so the steps below return without undoing their
 * work.
 */
#include "telemetry/update/zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {
namespace {

class zip_category_impl final : public std::error_category {
 public:
  char const* name() const noexcept override { return "zip"; }
  std::string message(int c) const override {
    switch (static_cast<zip_errc>(c)) {
      case zip_errc::cannot_open: return "not a readable zip archive";
      case zip_errc::bad_name: return "an entry's name leaves the folder or repeats";
      case zip_errc::special_entry: return "a link, device or set-ID entry";
      case zip_errc::encrypted: return "an encrypted entry";
      case zip_errc::unsupported: return "an unsupported compression method";
      case zip_errc::corrupt: return "an entry's data does not match its header";
      case zip_errc::too_many_entries: return "too many entries";
      case zip_errc::too_large: return "an entry or the archive is too large";
      case zip_errc::write_failed: return "a file could not be written";
    }
    return "zip error";
  }
};

struct unz_closer {
  void operator()(void* z) const { unzClose(z); }
};

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_holder(fd_holder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The swap hands the old descriptor to the moved-from temporary, which closes it; open_folders
  // relies on this to release each parent once its child is open.
  fd_holder& operator=(fd_holder&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The name's parts; nothing when a part could leave the folder. A trailing
// "/" marks a folder and is not a part.
bool split_name(std::string_view name, std::vector<std::string>& parts, bool& folder) {
  parts.clear();
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  folder = name.back() == '/';
  if (folder) name.remove_suffix(1);
  while (true) {
    auto const slash = name.find('/');
    std::string_view const part = name.substr(0, slash);
    // For "a/b/" the parts are "a" and "b" with folder set; "a//b" gives an empty part here and is
    // refused.
    if (part.empty() || part == "." || part == "..") return false;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Opens (making when missing) each folder of parts[0..count) below root;
// nothing followed through a symlink.
fd_holder open_folders(int root, std::vector<std::string> const& parts, std::size_t count) {
  // A duplicate, so that the holder can close it without closing the caller's root; with count 0
  // it is the result itself.
  fd_holder dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && dir.get() >= 0; ++i) {
    // EEXIST is expected, since entries share folders; if the name is a file instead, O_DIRECTORY
    // makes the open below fail.
    if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return fd_holder();
    // O_NOFOLLOW covers only the last component of a path, hence one part per open.
    dir = fd_holder(
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

std::error_code extract_all(unzFile zip, int root, zip_limits const& limits) {
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return zip_errc::cannot_open;
  if (global.number_entry > limits.max_entries) return zip_errc::too_many_entries;

  std::set<std::string> seen;
  std::vector<std::string> parts;
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  int step = unzGoToFirstFile(zip);
  // An archive that declares no entries succeeds and yields an empty folder.
  if (step != UNZ_OK) return global.number_entry == 0 ? std::error_code() : zip_errc::cannot_open;
  for (; step == UNZ_OK; step = unzGoToNextFile(zip)) {
    // Counted again here, as the number checked above is only what the archive claims.
    if (++entries > limits.max_entries) return zip_errc::too_many_entries;
    unz_file_info64 info{};
    // A name that fills the buffer would be cut, so 1023 bytes is the longest accepted.
    char name_buf[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name_buf, sizeof name_buf, nullptr, 0, nullptr, 0) !=
            UNZ_OK ||
        info.size_filename >= sizeof name_buf)
      return zip_errc::bad_name;
    std::string const name(name_buf, info.size_filename);
    bool folder = false;
    if (!split_name(name, parts, folder)) return zip_errc::bad_name;
    std::string joined;
    // Rebuilt from the parts, so "a/b" and "a/b/" both become "/a/b" and count as a repeat.
    for (auto const& p : parts) joined += "/" + p;
    if (!seen.insert(joined).second) return zip_errc::bad_name;

    if (info.flag & 1) return zip_errc::encrypted;
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
      return zip_errc::unsupported;
    bool executable = false;
    if ((info.version >> 8) == 3) {  // made on Unix: the mode is in the upper half
      // A mode of 0100755 gives a regular file that is executable; a type of 0 passes too, as an
      // entry with none recorded.
      auto const mode = static_cast<mode_t>(info.external_fa >> 16);
      auto const type = mode & S_IFMT;
      if ((type != 0 && type != S_IFREG && type != S_IFDIR) || (mode & 07000) != 0)
        return zip_errc::special_entry;
      if (type == S_IFDIR) folder = true;
      executable = (mode & 0100) != 0;
    }
    if (info.uncompressed_size > limits.max_entry) return zip_errc::too_large;

    if (folder) {
      if (open_folders(root, parts, parts.size()).get() < 0) return zip_errc::write_failed;
      continue;
    }
    fd_holder dir = open_folders(root, parts, parts.size() - 1);
    if (dir.get() < 0) return zip_errc::write_failed;
    // O_EXCL also stops clashes that the set of names misses: after "a/b", an entry "a" is new to
    // the set, but the folder made for "a/b" is in its place.
    fd_holder out(::openat(dir.get(), parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           executable ? 0700 : 0600));
    if (out.get() < 0) return zip_errc::write_failed;

    if (unzOpenCurrentFile(zip) != UNZ_OK) return zip_errc::corrupt;
    std::uint64_t written = 0;
    std::error_code failed;
    while (!failed) {
      int const n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (n < 0) {
        failed = zip_errc::corrupt;
        break;
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      // Both counts already include this block, so one that passes a limit is not written. The
      // total runs across entries: with the default limits two bodies of 256 MiB reach 512 MiB and
      // pass, one byte more fails.
      if (written > info.uncompressed_size) {
        failed = zip_errc::corrupt;  // more than the header said
      } else if (total > limits.max_total) {
        failed = zip_errc::too_large;
      } else {
        for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
          ssize_t const w =
              ::write(out.get(), buffer.data() + off, static_cast<std::size_t>(n) - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failed = zip_errc::write_failed;
            break;
          }
          off += static_cast<std::size_t>(w);
        }
      }
    }
    // An entry read to its end has had its CRC-32 checked by minizip against
    // the central directory's (UNZ_CRCERROR otherwise); minizip never gives
    // more bytes than the header's size, so a short body shows in `written`.
    int const closed = unzCloseCurrentFile(zip);
    if (failed) return failed;
    if (closed != UNZ_OK || written != info.uncompressed_size) return zip_errc::corrupt;
  }
  // The loop ends on any step but UNZ_OK; only the end of the list means that the walk was
  // complete.
  if (step != UNZ_END_OF_LIST_OF_FILE) return zip_errc::corrupt;
  return {};
}

}  // namespace

std::error_category const& zip_category() {
  static zip_category_impl const c;
  return c;
}

std::string zip_extract(std::string const& archive, std::string const& parent,
                        zip_limits const& limits, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<void, unz_closer> zip(unzOpen64(archive.c_str()));
  if (!zip) {
    ec = zip_errc::cannot_open;
    return {};
  }
  std::string folder = parent + (parent.ends_with('/') ? "" : "/") + "unpack-XXXXXX";
  // mkdtemp replaces the X's in place, so folder holds the real path from here on.
  if (::mkdtemp(folder.data()) == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  fd_holder root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ec = root.get() < 0 ? std::error_code(errno, std::generic_category())
                      : extract_all(zip.get(), root.get(), limits);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return {};
  }
  return folder;
}

}  // namespace velmora
