// The confined extractor: the input is the archive. Whatever it holds,
// either nothing is left behind, or the new folder holds only real folders
// and regular files, none set-ID, none above the size limits, all inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "telemetry/update/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::fuzz::check;

// Holds the input archive in.zip and the folder "out" it is extracted into.
struct scratch {
  std::string folder = "/dev/shm/velmora-fuzz-unzip-XXXXXX";
  scratch() {
    // mkdtemp replaces the six X's in folder itself, so afterwards the string is the real path
    // that the destructor removes.
    if (::mkdtemp(folder.data()) == nullptr) {
      folder = "/tmp/velmora-fuzz-unzip-XXXXXX";
      if (::mkdtemp(folder.data()) == nullptr) std::abort();
    }
    fs::create_directory(folder + "/out");
  }
  ~scratch() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

scratch const& place() {
  // Made at the first input and shared by the later ones, so an input has to leave "out" as empty
  // as it found it.
  static scratch const s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const archive = place().folder + "/in.zip";
  std::string const out = place().folder + "/out";
  {
    // The inner block closes the stream, so the archive is fully written before the extractor
    // opens it.
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    if (!f) std::abort();
  }
  velmora::zip_limits const limits{.max_entries = 64, .max_total = 1 << 20, .max_entry = 256 << 10};
  std::error_code ec;
  std::string const folder = velmora::zip_extract(archive, out, limits, ec);
  if (ec) {
    check(folder.empty(), "a refused archive gives no folder");
    check(fs::is_empty(out), "a refused archive leaves nothing behind");
    return 0;
  }
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (auto const& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and let it pass as its
    // target.
    check(::lstat(e.path().c_str(), &st) == 0, "every entry can be looked at");
    check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "only folders and regular files");
    // 07077 covers the set-ID, sticky, group and other bits: 0700 and 0600 give 0, while 0644
    // leaves 044 and fails.
    check((st.st_mode & 07077) == 0, "private modes, no set-ID bits");
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    ++count;
  }
  check(total <= limits.max_total, "no more bytes than the limit");
  check(count <= 2 * limits.max_entries, "no more entries than the archive may hold");
  // The next input's refusal check needs "out" empty, so an accepted result is deleted.
  fs::remove_all(folder);
  return 0;
}
