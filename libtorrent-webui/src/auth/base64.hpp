#pragma once
// Lenient Base64 decoding for Basic credentials: characters outside the
// standard alphabet ("=" included) are skipped, and a trailing group of two
// or three characters yields its whole bytes. Input shorter than four
// characters decodes to nothing.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

std::string base64_decode(std::string_view text);

// Standard Base64 ("+", "/", "=" padding) without line breaks.
std::string base64_encode(std::span<std::uint8_t const> bytes);
std::string base64_encode(std::string_view text);

}  // namespace velmora
