#pragma once
// The byte range a "/download" request asks for, from its "Range" header.
// Only the first range of a list is served; a header that names no range
// serves the whole file.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

struct byte_range {
  enum class kind { whole, partial, unsatisfiable };
  kind type = kind::whole;
  std::int64_t first = 0;
  std::int64_t last = -1;  // inclusive; -1 with first 0 for an empty file

  std::int64_t length() const noexcept { return last - first + 1; }
};

// Reads "bytes=" first "-" [last] against a file of size bytes (size >= 0):
// - no header, no "bytes=" in it, or no "-" after it: the whole file;
// - first must be a decimal number (so a suffix range "bytes=-N" is not
//   satisfiable), below size; last, when digits follow the "-", must not be
//   below first and is lowered to size - 1; without digits it is size - 1.
// Numbers too large for 64 bits saturate.
byte_range parse_byte_range(std::optional<std::string_view> header, std::int64_t size) noexcept;

}  // namespace velmora
