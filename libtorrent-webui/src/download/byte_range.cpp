/*
 * Sorts a header into three outcomes: text not recognised as a range serves the whole file, a
 * recognised range with unusable numbers is refused, and the rest becomes a partial range cut to
 * the file's size. Nothing is allocated or thrown, which the noexcept parser depends on.
 */
#include "libtorrent-webui/src/download/byte_range.hpp"

#include <limits>

namespace velmora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Leading decimal digits of text, saturating; none when text starts with
// anything else. `used` tells how many characters were digits.
std::optional<std::int64_t> leading_number(std::string_view text, std::size_t& used) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  used = 0;
  while (used < text.size() && is_digit(text[used])) {
    std::int64_t const d = text[used] - '0';
    // The test comes before the multiplication because signed overflow is undefined. Once the
    // maximum is reached, further digits leave it there, yet they are still counted in used.
    value = value > (max - d) / 10 ? max : value * 10 + d;
    ++used;
  }
  if (used == 0) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

byte_range parse_byte_range(std::optional<std::string_view> header, std::int64_t size) noexcept {
  // For an empty file this gives last = -1 and so a length of 0.
  byte_range const whole{byte_range::kind::whole, 0, size - 1};
  byte_range const refused{byte_range::kind::unsatisfiable, 0, -1};
  if (!header) return whole;
  std::string_view constexpr unit = "bytes=";
  auto const at = header->find(unit);
  if (at == std::string_view::npos) return whole;
  std::string_view const spec = header->substr(at + unit.size());
  auto const dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;

  // The first byte: nothing but a number before the "-".
  std::string_view const first_text = trim(spec.substr(0, dash));
  std::size_t used = 0;
  auto const first = leading_number(first_text, used);
  // "bytes=-500" has no digits before the dash, and "5x-9" has only one digit in two characters,
  // so both are refused.
  if (!first || used != first_text.size()) return refused;

  std::string_view last_text = spec.substr(dash + 1);
  while (!last_text.empty() && is_space(last_text.front())) last_text.remove_prefix(1);
  // The digit count is not checked this time, so whatever follows the number is ignored. That is
  // how "0-99,200-299" yields 0 to 99.
  auto const last_given = leading_number(last_text, used);
  std::int64_t last = last_given ? *last_given : size - 1;

  // With a size of 1000, "500-" gives 500 to 999, "990-2000" is lowered to 990 to 999, and "1000-"
  // is refused. An empty file refuses every range, as even first = 0 is not below its size.
  if (*first >= size || last < *first) return refused;
  if (last >= size) last = size - 1;
  return {byte_range::kind::partial, *first, last};
}

}  // namespace velmora
