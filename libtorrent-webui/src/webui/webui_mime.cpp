/*
 * Maps a file name to its Content-Type by a linear search of a small constant table, whose string
 * literals back the returned view.
 */
#include "libtorrent-webui/src/webui/webui_mime.hpp"

#include <array>
#include <utility>

#include "net/ascii.hpp"

namespace velmora {
namespace {

using net::iequals;

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
    {"css", "text/css"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"ico", "image/x-icon"},
    {"ttf", "application/font-sfnt"},
    {"eot", "application/vnd.ms-fontobject"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
}};

}  // namespace

std::optional<std::string_view> webui_mime_type(std::string_view name) {
  auto const dot = name.rfind('.');
  // A leading dot alone does not count: ".css" gives none, while "app.min.js" is looked up as "js"
  // and "name." as an empty text that matches no entry.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto const ext = name.substr(dot + 1);
  for (auto const& [e, type] : types)
    if (iequals(ext, e)) return type;
  return std::nullopt;
}

}  // namespace velmora
