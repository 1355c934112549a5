/*
 * Turns Base64 text into bytes with a small bit accumulator, and bytes into Base64 through
 * OpenSSL. Decoding gathers four six-bit values into 24 bits and emits three bytes, then handles a
 * shorter tail by itself. The text overload of the encoder only reinterprets its characters as
 * bytes and forwards them.
 */
#include "libtorrent-webui/src/auth/base64.hpp"

#include <algorithm>
#include <cstdint>

#include <openssl/evp.h>

namespace velmora {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  if (text.size() < 4) return out;
  out.reserve(text.size() * 6 / 8 + 1);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    int const v = base64_value(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      out.push_back(static_cast<char>((group >> 8) & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      group = 0;
      count = 0;
    }
  }
  // A single leftover character holds six bits, less than a byte, and is dropped.
  if (count == 2) {
    out.push_back(static_cast<char>((group >> 4) & 0xff));
  } else if (count == 3) {
    // Three characters hold 18 bits, the lowest two unused: "TWE=" gives 19, 22, 4, so group is
    // 79236, and the shifts yield 77 and 97, "Ma".
    out.push_back(static_cast<char>((group >> 10) & 0xff));
    out.push_back(static_cast<char>((group >> 2) & 0xff));
  }
  return out;
}

std::string base64_encode(std::span<std::uint8_t const> bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  // EVP_EncodeBlock takes an int length: whole groups of three bytes at a time.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  while (!bytes.empty()) {
    auto const part = bytes.first(std::min(chunk, bytes.size()));
    auto const at = out.size();
    // The extra byte takes the terminating NUL that EVP_EncodeBlock writes; the resize below cuts
    // it off.
    out.resize(at + 4 * ((part.size() + 2) / 3) + 1);
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), part.data(),
                                  static_cast<int>(part.size()));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
    bytes = bytes.subspan(part.size());
  }
  return out;
}

std::string base64_encode(std::string_view text) {
  return base64_encode(std::span<std::uint8_t const>(
      reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
}

}  // namespace velmora
