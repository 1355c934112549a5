#pragma once
// Builds small zip archives (the web UI's "webui.zip") for tests and
// benchmarks, with minizip.
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct zip_entry {
  std::string name;
  std::string content;
  bool stored = false;  // no compression (the bytes appear as they are in the file)
};

// Writes the archive at path (replacing it); throws on failure.
void write_zip(std::string const& path, std::vector<zip_entry> const& entries);

}  // namespace velmora::test
