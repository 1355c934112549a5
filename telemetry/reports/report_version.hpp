#pragma once
// The build's version as every report carries it.
#include <cstdint>
#include <string_view>

#include "core/base/version.hpp"

namespace velmora::report_version {

// "1.5.0.6261": the version and the build number.
std::string_view text();
inline constexpr std::int64_t build = version::build_number;

// major << 25 | minor << 21 | patch << 16 | build (44046453 for 1.5.0.6261).
constexpr std::int64_t pack(std::string_view version, std::int64_t build_number) {
  std::int64_t parts[3] = {0, 0, 0};
  int i = 0;
  for (char c : version) {
    if (c == '.') {
      if (++i == 3) break;
    } else if (c >= '0' && c <= '9') {
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  return (parts[0] << 25) + (parts[1] << 21) + (parts[2] << 16) + build_number;
}
inline constexpr std::int64_t packed = pack(version::text, version::build_number);

}  // namespace velmora::report_version
