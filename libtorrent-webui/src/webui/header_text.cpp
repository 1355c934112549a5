/*
 * Filters the text byte by byte: "a\r\nb" becomes "ab", and a multi-byte UTF-8 character
 * disappears whole.
 */
#include "libtorrent-webui/src/webui/header_text.hpp"

namespace velmora {

std::string header_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char const c : text) {
    auto const u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7e) out += c;
  }
  return out;
}

}  // namespace velmora
