#pragma once
// What the parser fuzz targets share: a failed property check ends the run
// with a message (libFuzzer then keeps the input as a crash), the input as
// text, and a reference Base64 encoder. Only the fuzzing thread calls these.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::fuzz {

inline void check(bool ok, char const* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline std::string_view text(std::uint8_t const* data, std::size_t size) {
  return {reinterpret_cast<char const*>(data), size};
}

// The input cut at its first line feed: (first line, rest); the first line
// is the whole input when it has no line feed.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view in) {
  auto const nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// Standard Base64, with "=" padding when pad.
inline std::string base64_encode(std::string_view in, bool pad = true) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t const g = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                            static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(g >> s) & 63];
  }
  std::size_t const left = in.size() - i;
  if (left > 0) {
    std::uint32_t g = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (left == 2) g |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += alphabet[(g >> 18) & 63];
    out += alphabet[(g >> 12) & 63];
    if (left == 2) out += alphabet[(g >> 6) & 63];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

}  // namespace velmora::fuzz
