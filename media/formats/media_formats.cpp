#include "media/formats/media_formats.hpp"

#include <cstring>

namespace velmora {

namespace {

// The text after the last "."; empty without one.
std::string_view extension_of(std::string_view file_name) {
  auto const dot = file_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : file_name.substr(dot + 1);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool extension_fits(char const* wanted, std::string_view ext) {
  if (wanted == nullptr) return true;
  std::string_view const w{wanted};
  if (w.size() != ext.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (ascii_lower(w[i]) != ascii_lower(ext[i])) return false;
  return true;
}

// A comparison over the first n characters that stops at the end of either
// text: a text shorter than n must match the other one whole.
bool equal_over(char const* a, char const* b, std::size_t n) { return std::strncmp(a, b, n) == 0; }

}  // namespace

char const* mime_type_for_format(char const* format_name, std::string_view file_name) {
  if (format_name == nullptr) return nullptr;
  auto const ext = extension_of(file_name);
  for (auto const& row : media_formats) {
    if (!extension_fits(row.extension, ext)) continue;
    auto const n = std::strlen(row.demuxer);
    if (equal_over(format_name, row.demuxer, n) || equal_over(row.muxer, format_name, n))
      return row.mime_type;
  }
  return nullptr;
}

}  // namespace velmora
