/*
 * Finds the parent folder by scanning the path's text backwards, without asking the file system.
 */
#include "libtorrent-webui/src/create/content_folder.hpp"

namespace velmora {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string content_folder_of(std::string_view path) {
  if (path.empty() || path == "/") return {};
  std::size_t len = path.size();
  if (is_separator(path[len - 1])) --len;
  while (len > 0) {
    --len;
    // Index 0 is tested too: "/a" gives "/".
    if (is_separator(path[len])) return std::string(path.substr(0, len + 1));
  }
  return {};
}

}  // namespace velmora
