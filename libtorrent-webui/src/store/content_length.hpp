#pragma once
// The "Content-Length" of a request that the server will buffer whole, read
// strictly: the client must not pick the size of our buffer at will.
#include <cstdint>
#include <string_view>

namespace velmora {

struct body_length {
  enum class state { ok, invalid, too_large };
  state status = state::invalid;
  std::uint64_t value = 0;  // set when ok
};

// Decimal digits only (spaces and tabs around them allowed); no sign, no
// other characters. A value above cap (also one too big to represent) is
// too_large.
body_length parse_body_length(std::string_view text, std::uint64_t cap);

}  // namespace velmora
