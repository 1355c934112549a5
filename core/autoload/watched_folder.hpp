#pragma once
// One listing of a watched folder, confined to it: entries are named
// relative to the folder's open descriptor, links are never followed, only
// regular files are read, and every read is bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {

// What identifies one version of a file: a file replaced or rewritten under
// the same name reads as a different one.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(file_identity const&) const = default;
};

class watched_folder {
 public:
  // Opens path as a folder (following a link in the path itself: the user
  // chose it). is_open() is false when it cannot be opened.
  explicit watched_folder(std::string const& path);
  ~watched_folder();
  watched_folder(watched_folder const&) = delete;
  watched_folder& operator=(watched_folder const&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  // The entries' names in the order the file system lists them, without "."
  // and "..", at most max_entries of them.
  std::vector<std::string> list(std::size_t max_entries) const;

  // Reads the entry name when it is a regular file of at most max_size
  // bytes. A link, folder, device or pipe gives errc::not_supported
  // (nothing is opened that could block); a larger file
  // errc::file_too_large.
  std::error_code read_regular_file(std::string const& name, std::size_t max_size,
                                    std::vector<char>& out, file_identity& id) const;

  // Removes the entry name from the folder (a link itself, never its target).
  std::error_code remove(std::string const& name) const;

 private:
  int fd_ = -1;
};

}  // namespace velmora
