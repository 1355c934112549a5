/*
 * Writes the hash as fixed-width text, filling from the last digit back so that leading zeros
 * stay.
 */
#include "core/paths/fnv1a.hpp"

namespace velmora {

std::string fnv1a_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t h = fnv1a_64(bytes);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xf];
    h >>= 4;
  }
  return out;
}

}  // namespace velmora
