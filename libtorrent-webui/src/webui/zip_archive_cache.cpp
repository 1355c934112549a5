#include "libtorrent-webui/src/webui/zip_archive_cache.hpp"

#include <minizip/unzip.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora {
namespace {

// What tells two versions of an archive file apart.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(file_identity const&) const = default;
};

std::optional<file_identity> identify(std::string const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](timespec const& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return file_identity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct unz_closer {
  void operator()(void* f) const {
    if (f) ::unzClose(f);
  }
};
using unz_ptr = std::unique_ptr<void, unz_closer>;

// Opens the archive and checks that what was opened is still the version
// that identity describes (the file may be replaced at any moment).
unz_ptr open_checked(std::string const& path, file_identity const& identity) {
  unz_ptr f(::unzOpen64(path.c_str()));
  if (!f) return nullptr;
  auto const now = identify(path);
  if (!now || !(*now == identity)) return nullptr;
  return f;
}

struct entry_pos {
  unz64_file_pos pos{};
  std::uint64_t size = 0;
};

}  // namespace

struct zip_archive_cache::archive {
  std::string path;
  file_identity identity;
  std::unordered_map<std::string, entry_pos> entries;  // first entry of each name

  std::mutex pool_mutex;  // guards idle
  std::vector<unz_ptr> idle;
  static constexpr std::size_t max_idle = 8;

  unz_ptr take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        unz_ptr f = std::move(idle.back());
        idle.pop_back();
        return f;
      }
    }
    return open_checked(path, identity);
  }

  void give_back(unz_ptr f) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < max_idle) idle.push_back(std::move(f));
  }
};

namespace {

// Reads the directory of the archive at path. None when it cannot be opened
// or changed while it was read.
std::shared_ptr<zip_archive_cache::archive> load_directory(std::string const& path) {
  auto const before = identify(path);
  if (!before) return nullptr;
  unz_ptr f = open_checked(path, *before);
  if (!f) return nullptr;
  auto a = std::make_shared<zip_archive_cache::archive>();
  a->path = path;
  a->identity = *before;
  std::vector<char> name;
  for (int rc = ::unzGoToFirstFile(f.get()); rc == UNZ_OK; rc = ::unzGoToNextFile(f.get())) {
    unz_file_info64 info{};
    if (::unzGetCurrentFileInfo64(f.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return nullptr;
    name.assign(info.size_filename + 1, '\0');
    if (::unzGetCurrentFileInfo64(f.get(), &info, name.data(), static_cast<uLong>(name.size()),
                                  nullptr, 0, nullptr, 0) != UNZ_OK)
      return nullptr;
    entry_pos e;
    e.size = info.uncompressed_size;
    if (::unzGetFilePos64(f.get(), &e.pos) != UNZ_OK) return nullptr;
    a->entries.emplace(std::string(name.data(), info.size_filename), e);
  }
  auto const after = identify(path);
  if (!after || !(*after == *before)) return nullptr;
  a->idle.push_back(std::move(f));
  return a;
}

// Reads the entry at pos whole; false when fewer bytes come out than its
// size or its checksum does not match.
bool read_entry(void* f, entry_pos const& e, std::string& out) {
  unz64_file_pos pos = e.pos;
  if (::unzGoToFilePos64(f, &pos) != UNZ_OK) return false;
  if (::unzOpenCurrentFile(f) != UNZ_OK) return false;
  std::string buf(static_cast<std::size_t>(e.size), '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < buf.size()) {
    std::size_t const want = std::min<std::size_t>(buf.size() - got, INT_MAX / 2);
    int const n = ::unzReadCurrentFile(f, buf.data() + got, static_cast<unsigned>(want));
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Closing after a full read verifies the CRC.
  int const close_rc = ::unzCloseCurrentFile(f);
  if (!ok || close_rc != UNZ_OK) return false;
  out = std::move(buf);
  return true;
}

}  // namespace

zip_archive_cache::zip_archive_cache(std::uint64_t max_entry_size)
    : max_entry_size_(max_entry_size) {}

zip_archive_cache::~zip_archive_cache() = default;

std::shared_ptr<zip_archive_cache::archive> zip_archive_cache::current(
    std::string const& archive_path) {
  auto const now = identify(archive_path);
  std::lock_guard lock(mutex_);
  auto it = archives_.find(archive_path);
  if (!now) {
    if (it != archives_.end()) archives_.erase(it);
    return nullptr;
  }
  if (it != archives_.end() && it->second->identity == *now) return it->second;
  // Read under the lock: a changed archive is read once, not by every
  // request that notices the change.
  auto fresh = load_directory(archive_path);
  if (fresh) {
    archives_[archive_path] = fresh;
  } else if (it != archives_.end()) {
    archives_.erase(it);
  }
  return fresh;
}

zip_archive_cache::result zip_archive_cache::read(std::string const& archive_path,
                                                  std::string_view name, std::string& out) {
  // A second attempt covers an archive replaced between finding the entry
  // and reading it.
  for (int attempt = 0;; ++attempt) {
    auto a = current(archive_path);
    if (!a) return result::no_archive;
    auto const it = a->entries.find(std::string(name));
    if (it == a->entries.end()) return result::missing;
    if (it->second.size > max_entry_size_) return result::unreadable;
    if (unz_ptr f = a->take()) {
      if (read_entry(f.get(), it->second, out)) {
        a->give_back(std::move(f));
        return result::found;
      }
    }
    if (attempt == 1 || identify(archive_path) == std::optional(a->identity))
      return result::unreadable;
  }
}

}  // namespace velmora
