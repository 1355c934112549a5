// What a remote browser sends once the channel is open: the decimal values
// of the login stages, and a session body's form (after the keystream).
// Input: "content type\nbody"; the first line is also read as a stage value.
// Checked: a stage value gives a number exactly when it starts with a digit,
// and that number writes back as its digits; the login's hash input of a
// value below N is 160 bytes; the keystream undoes itself and moves the
// offset by the blocks; every form part is a named piece of the body, and
// there are never more parts than the body has bytes.
#include <array>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/remote/keystream.hpp"
#include "libtorrent-webui/src/remote/relay_form.hpp"
#include "libtorrent-webui/src/remote/srp_math.hpp"

using velmora::fuzz::check;
namespace srp = velmora::remote::srp;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const in = velmora::fuzz::text(data, size);
  auto const [first, rest] = velmora::fuzz::split_line(in);

  // The relayed header is capped at 8 KiB: values stay within that.
  auto const value = first.substr(0, 8192);
  auto const n = srp::from_leading_digits(value);
  bool const digit = !value.empty() && value.front() >= '0' && value.front() <= '9';
  check(static_cast<bool>(n) == digit, "a value is a number exactly when it starts with a digit");
  if (n) {
    auto digits = value.substr(0, value.find_first_not_of("0123456789"));
    auto const nz = digits.find_first_not_of('0');
    digits = nz == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(nz);
    check(srp::to_decimal(n.get()) == digits, "the number writes back as its digits");
    if (BN_ucmp(n.get(), srp::modulus()) < 0) {
      check(srp::padded(n.get()).size() == srp::pad_size, "a value below N pads to 160 bytes");
      // u of (value, g): none only for a zero hash, never a crash.
      (void)srp::calc_u(n.get(), srp::generator());
    }
  }

  std::array<std::uint8_t, 16> const key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  velmora::remote::counter_block base{};
  base.fill(0xff);
  std::string body(rest);
  std::uint64_t offset = size;
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  velmora::remote::apply_keystream(bytes, key, base, offset);
  check(offset == size + (body.size() + 15) / 16, "the offset grows by the blocks used");
  offset = size;
  velmora::remote::apply_keystream(bytes, key, base, offset);
  check(body == rest, "the keystream undoes itself");

  if (auto const boundary = velmora::remote::form_boundary(first)) {
    auto const parts = velmora::remote::read_form(rest, *boundary);
    check(parts.size() <= rest.size(), "no more parts than bytes");
    for (auto const& p : parts) {
      check(!p.name.empty(), "every part has a name");
      for (auto const piece : {p.name, p.value})
        check(
            piece.data() >= rest.data() && piece.data() + piece.size() <= rest.data() + rest.size(),
            "a part is a piece of the body");
    }
  }
  return 0;
}
