#pragma once
// The query of a "/download" request: which torrent ("ih", or "sid" when
// "ih" is absent or empty) and which of its files ("file"). Values are taken
// as sent, without percent-decoding.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

struct download_query {
  std::string_view info_hash;  // exactly 40 characters, not yet checked as hexadecimal
  std::int64_t file = 0;       // as a decimal number; text that is no number reads as 0
};

// None for a bad query (no query, no "file" value, an info-hash that is not
// 40 characters long): the request is answered 400.
std::optional<download_query> parse_download_query(std::optional<std::string_view> query);

// The leading decimal number of text (an optional sign, then digits),
// saturating at the 64-bit limits; 0 when there is none.
std::int64_t leading_decimal(std::string_view text) noexcept;

}  // namespace velmora
