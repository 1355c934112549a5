#pragma once
// Reads single entries of zip archives, keeping each archive's directory
// (entry name -> position) between reads so that a file is found without
// walking the whole directory again. A change of the archive on disk (another
// file, size or modification time) is noticed at the next read and the
// directory is read anew. Safe from many threads at once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

class zip_archive_cache {
 public:
  enum class result {
    found,       // out holds the entry's bytes
    missing,     // the archive has no entry of that name
    unreadable,  // the entry exists but could not be read whole (or is too big)
    no_archive,  // the archive does not exist or cannot be opened
  };

  // Entries whose uncompressed size is above max_entry_size are not read.
  explicit zip_archive_cache(std::uint64_t max_entry_size = 64ull << 20);
  ~zip_archive_cache();
  zip_archive_cache(zip_archive_cache const&) = delete;
  zip_archive_cache& operator=(zip_archive_cache const&) = delete;

  // The entry whose name equals name exactly (case-sensitive).
  result read(std::string const& archive_path, std::string_view name, std::string& out);

  struct archive;  // one archive as it was on disk: its directory and open handles

 private:
  std::shared_ptr<archive> current(std::string const& archive_path);

  std::uint64_t const max_entry_size_;
  std::mutex mutex_;  // guards archives_
  std::map<std::string, std::shared_ptr<archive>, std::less<>> archives_;
};

}  // namespace velmora
