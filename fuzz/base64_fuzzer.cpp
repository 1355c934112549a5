// Base64 of Basic credentials: the input read as Base64 text, and the input's
// bytes encoded and read back.
// Checked: the decoded length follows from the count of alphabet characters
// (three bytes per four, one per trailing two, two per trailing three);
// encoded bytes decode to themselves, padded or not.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/auth/base64.hpp"

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const in = velmora::fuzz::text(data, size);

  std::size_t symbols = 0;
  for (char const c : in) symbols += in_alphabet(c) ? 1 : 0;
  std::size_t const tail = symbols % 4;
  std::size_t const expected = in.size() < 4 ? 0 : symbols / 4 * 3 + (tail >= 2 ? tail - 1 : 0);
  check(velmora::base64_decode(in).size() == expected,
        "decoded length follows the alphabet's characters");

  std::string const padded = velmora::fuzz::base64_encode(in, true);
  check(padded.size() < 4 || velmora::base64_decode(padded) == in, "encoded bytes decode back");
  std::string const bare = velmora::fuzz::base64_encode(in, false);
  check(bare.size() < 4 || velmora::base64_decode(bare) == in,
        "encoded bytes without padding decode back");
  return 0;
}
