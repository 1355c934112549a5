#pragma once
// How update versions order: the texts are split at "."; two parts made
// only of digits compare as numbers (any length, leading zeros ignored),
// any other two byte by byte; a missing part counts as "0", so "1.0" and
// "1" are equal and "1.0.1" is newer than "1". Pure; any thread.
#include <compare>
#include <string_view>

namespace velmora {

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// a orders before b.
inline bool version_older(std::string_view a, std::string_view b) {
  return std::is_lt(compare_versions(a, b));
}

}  // namespace velmora
