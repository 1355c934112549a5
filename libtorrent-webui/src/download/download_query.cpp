/*
 * Turns a raw query into a download_query without copying: the info_hash returned is a view, so
 * the text behind it must outlive the result.
 */
#include "libtorrent-webui/src/download/download_query.hpp"

#include <limits>

#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {

std::int64_t leading_decimal(std::string_view text) noexcept {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    std::int64_t const d = text[i] - '0';
    // Tested before multiplying, so nothing overflows: at 922337203685477580 a next digit 7 gives
    // exactly max, while 8 saturates. Once at max, further digits leave it there.
    value = value > (max - d) / 10 ? max : value * 10 + d;
  }
  // Negating max still fits the type.
  return negative ? -value : value;
}

std::optional<download_query> parse_download_query(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view hash = find_query_param(*query, "ih");
  if (hash.empty()) hash = find_query_param(*query, "sid");
  std::string_view const file = find_query_param(*query, "file");
  if (file.empty() || hash.size() != 40) return std::nullopt;
  return download_query{hash, leading_decimal(file)};
}

}  // namespace velmora
