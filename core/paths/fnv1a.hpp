#pragma once
// 64-bit FNV-1a, the identifier of an interface text in the language files.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::uint64_t fnv1a_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv1a_prime = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t h = fnv1a_offset_basis;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= fnv1a_prime;
  }
  return h;
}

// The hash as 16 lowercase hexadecimal digits, most significant first.
std::string fnv1a_hex(std::string_view bytes);

}  // namespace velmora
