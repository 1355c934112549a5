/*
 * Turns the raw query into numbers and text views without ever rejecting a value. Each key is
 * looked up on its own, and numbers go through the atoi-like parser. The text members are views,
 * so the storage behind them must outlive the result.
 */
#include "media/streamer/stream_query.hpp"

#include <cstdint>
#include <limits>

#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {
namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value, or the fallback when the key is absent or its value empty.
int number_or(std::string_view query, std::string_view key, int fallback) {
  // "file=" gives the fallback -1, but "file=x" gives 0, because a value without digits parses as
  // zero.
  auto const v = find_query_param(query, key);
  return v.empty() ? fallback : parse_int_like_atoi(v);
}

}  // namespace

int parse_int_like_atoi(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // One above the largest int, which is the magnitude of the smallest, so "-2147483648" comes out
  // exact.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication within 64 bits, however many digits
    // follow.
    if (value > limit) value = limit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

stream_query parse_stream_query(std::optional<std::string_view> query) {
  stream_query q;
  if (!query) return q;
  q.info_hash = find_query_param(*query, "ih");
  if (q.info_hash.empty()) q.info_hash = find_query_param(*query, "sid");
  q.file = number_or(*query, "file", -1);
  q.ts = number_or(*query, "ts", 0);
  q.subs = number_or(*query, "subs", -1);
  q.audio = number_or(*query, "audio", -1);
  q.session = number_or(*query, "session", 0);
  q.accept = find_query_param(*query, "accept");
  return q;
}

}  // namespace velmora
