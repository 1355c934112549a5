#pragma once
// Where the web UI's static files come from: a loose file below "webui/" in
// the resources folder first (handy while developing the web UI), else the
// entry of that name in the web-UI archive "webui.zip" — the one in the data
// folder when it exists (updates land there), else the one among the
// resources, else one in the working folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "libtorrent-webui/src/webui/zip_archive_cache.hpp"

namespace velmora {

inline constexpr std::string_view webui_archive_name = "webui.zip";

class web_files {
 public:
  // Files (loose or archived) above this size are not served.
  static constexpr std::uint64_t max_file_size = 64ull << 20;

  web_files() : archive_(max_file_size) {}

  // The file's whole content; empty when it is found nowhere or cannot be
  // read whole. name is the path below "/gui/", already checked for "..".
  std::string load(std::string_view name);

  // The archive that load() reads first: the data folder's, else the
  // resources'; "" when neither exists.
  static std::string archive_path();

 private:
  zip_archive_cache archive_;
};

}  // namespace velmora
