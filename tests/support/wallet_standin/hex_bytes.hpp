#pragma once
// Bytes as lower-case hex text and back, for the stand-in's scripts and logs.
#include <string>
#include <string_view>

#include "core/base/hex_digit.hpp"

namespace velmora::test {

inline std::string to_hex(std::string_view bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pairs of digits; a pair that is not hex counts as 0.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int const hi = hex_digit_value(hex[i]);
    int const lo = hex_digit_value(hex[i + 1]);
    out += static_cast<char>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  }
  return out;
}

}  // namespace velmora::test
