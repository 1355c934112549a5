/*
 * Orders dotted version texts by walking both in step, part by part, until a pair differs or both
 * run out.
 */
#include "telemetry/update/version_compare.hpp"

#include <algorithm>

namespace velmora {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_parts(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) {
    // "007" becomes "7"; a part of only zeros becomes empty, since min turns npos into the size.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger, so "10" beats "9" and nothing is
    // converted that could overflow; equal lengths fall through to the byte comparison.
    if (a.size() != b.size()) return a.size() <=> b.size();
  }
  int const c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

// The next part of s, consumed with its "."; "0" once s is used up.
std::string_view next_part(std::string_view& s, bool& more) {
  if (!more) return "0";
  auto const dot = s.find('.');
  std::string_view const part = s.substr(0, dot);
  if (dot == std::string_view::npos) {
    more = false;
    s = {};
  } else {
    s.remove_prefix(dot + 1);
  }
  return part;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  bool more_a = true;
  bool more_b = true;
  while (more_a || more_b) {
    auto const pa = next_part(a, more_a);
    auto const pb = next_part(b, more_b);
    if (auto const c = compare_parts(pa, pb); std::is_neq(c)) return c;
  }
  return std::strong_ordering::equal;
}

}  // namespace velmora
