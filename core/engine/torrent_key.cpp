/*
 * Turns a torrent's key into hexadecimal text and back, two digits to a byte with the high half
 * first.
 */
#include "core/engine/torrent_key.hpp"

#include "core/base/hex_digit.hpp"

namespace velmora {

std::string to_hex(lt::sha1_hash const& h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (auto b : h) {
    // A plain char may be signed; without this, 0xa7 would give a negative index instead of 10 and
    // 7.
    auto u = static_cast<unsigned char>(b);
    out.push_back(digits[u >> 4]);
    out.push_back(digits[u & 15]);
  }
  return out;
}

bool from_hex(std::string_view text, lt::sha1_hash& out) {
  if (text.size() != 40) return false;
  lt::sha1_hash h;
  for (std::size_t i = 0; i < 20; ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    h[static_cast<int>(i)] = static_cast<char>((hi << 4) | lo);
  }
  // Written only once all 20 bytes have parsed: on failure the caller's hash stays as it was.
  out = h;
  return true;
}

}  // namespace velmora
