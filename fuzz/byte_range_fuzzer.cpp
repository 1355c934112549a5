// The "Range" header of a download: the first eight bytes give the file size
// (the high bit of the first byte: no header at all), the rest is the
// header's value.
// Checked: a partial range lies inside the file and reads back the same from
// its own canonical header; a whole range is the whole file.
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/download/byte_range.hpp"

using velmora::byte_range;
using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  bool const absent = (raw & 0x80) != 0;
  // Mostly small sizes (where the numbers in the text matter), sometimes huge.
  std::int64_t const file_size = (raw & 0x40) != 0 ? static_cast<std::int64_t>(raw >> 1)
                                                   : static_cast<std::int64_t>((raw >> 8) & 0xffff);
  std::optional<std::string_view> header;
  if (!absent) header = velmora::fuzz::text(data + 8, size - 8);

  byte_range const r = velmora::parse_byte_range(header, file_size);
  switch (r.type) {
    case byte_range::kind::whole:
      check(r.first == 0 && r.last == file_size - 1, "a whole range is the file");
      break;
    case byte_range::kind::partial: {
      check(0 <= r.first && r.first <= r.last && r.last < file_size,
            "a range lies inside the file");
      check(r.length() >= 1 && r.length() <= file_size, "a range's length fits the file");
      std::string const canonical =
          "bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last);
      byte_range const again = velmora::parse_byte_range(std::string_view(canonical), file_size);
      check(again.type == r.type && again.first == r.first && again.last == r.last,
            "a range reads back from its own header");
      break;
    }
    case byte_range::kind::unsatisfiable:
      check(header.has_value(), "no header is never refused");
      break;
  }
  return 0;
}
