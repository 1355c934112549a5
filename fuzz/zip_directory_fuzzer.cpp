// The zip archive reader behind "/gui/..." (webui.zip): the input is the
// archive, read through a fresh cache (directory, then every entry by name).
// Checked against minizip's own walk of the archive: a name it lists is
// never "missing"; an entry read has the size and CRC-32 the directory
// gives; an entry above the cache's size limit is not read.
#include <minizip/unzip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/webui/zip_archive_cache.hpp"

namespace {

using velmora::fuzz::check;
using result = velmora::zip_archive_cache::result;

constexpr std::uint64_t max_entry = 64 * 1024;
constexpr int max_entries_read = 64;

struct listed {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The archive's file, in a folder of this process's own (in memory when the
// system has /dev/shm), removed at exit.
struct scratch_file {
  std::string folder = "/dev/shm/velmora-fuzz-zip-XXXXXX";
  std::string path;
  scratch_file() {
    if (::mkdtemp(folder.data()) == nullptr) {
      folder = "/tmp/velmora-fuzz-zip-XXXXXX";
      if (::mkdtemp(folder.data()) == nullptr) std::abort();
    }
    path = folder + "/webui.zip";
  }
  ~scratch_file() {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }
};

std::string const& archive_path() {
  static scratch_file const file;
  return file.path;
}

// The first entry of each name, as minizip walks the directory.
std::map<std::string, listed> walk(std::string const& path) {
  std::map<std::string, listed> out;
  unzFile f = ::unzOpen64(path.c_str());
  if (f == nullptr) return out;
  char name[1024];
  for (int rc = ::unzGoToFirstFile(f); rc == UNZ_OK && out.size() < max_entries_read;
       rc = ::unzGoToNextFile(f)) {
    unz_file_info64 info{};
    if (::unzGetCurrentFileInfo64(f, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
      break;
    if (info.size_filename >= sizeof name) continue;
    out.emplace(std::string(name, info.size_filename),
                listed{info.uncompressed_size, static_cast<std::uint32_t>(info.crc)});
  }
  ::unzClose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  {
    std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  velmora::zip_archive_cache cache(max_entry);
  std::string bytes;
  for (auto const& [name, entry] : walk(archive_path())) {
    bytes.clear();
    auto const r = cache.read(archive_path(), name, bytes);
    if (r == result::no_archive) break;  // the cache refused the directory
    check(r != result::missing, "a listed name is never missing");
    if (entry.size > max_entry)
      check(r == result::unreadable, "an entry above the limit is not read");
    if (r != result::found) continue;
    check(bytes.size() == entry.size, "an entry read has its listed size");
    auto const crc =
        ::crc32(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size()));
    check(crc == entry.crc, "an entry read has its listed CRC-32");
  }
  return 0;
}
