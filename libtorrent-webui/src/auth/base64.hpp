#pragma once
// Lenient Base64 decoding for Basic credentials: characters outside the
// standard alphabet ("=" included) are skipped, and a trailing group of two
// or three characters yields its whole bytes. Input shorter than four
// characters decodes to nothing.
#include <string>
#include <string_view>

namespace velmora {

std::string base64_decode(std::string_view text);

}  // namespace velmora
