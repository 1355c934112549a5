/*
 * Decodes in a single pass, so decoded bytes are not decoded again: "%2541" becomes "%41".
 */
#include "core/base/uri_decode.hpp"

#include "core/base/hex_digit.hpp"

namespace velmora {

std::string percent_decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside raw: in "a%4", 1 + 2 is not below 3.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int const hi = hex_digit_value(raw[i + 1]);
      int const lo = hex_digit_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace velmora
