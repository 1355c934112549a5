#include "telemetry/reports/utf8_check.hpp"

#include <array>
#include <cstdint>

namespace velmora {
namespace {

// A table-driven decoder automaton: 9 states (0 accept, 1 reject, 2..8 in
// the middle of a sequence) over 12 byte classes.
enum : std::uint8_t {
  accept = 0,
  reject = 1,
  tail1 = 2,
  tail2 = 3,
  e0_second = 4,
  ed_second = 5,
  f0_second = 6,
  tail3 = 7,
  f4_second = 8
};

// Byte classes: 0 ASCII, 1 80..8F, 9 90..9F, 7 A0..BF, 8 never valid,
// 2 C2..DF, 10 E0, 3 E1..EC/EE..EF, 4 ED, 11 F0, 6 F1..F3, 5 F4.
constexpr std::array<std::uint8_t, 256> byte_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t c = 8;
    if (b < 0x80)
      c = 0;
    else if (b < 0x90)
      c = 1;
    else if (b < 0xa0)
      c = 9;
    else if (b < 0xc0)
      c = 7;
    else if (b < 0xc2)
      c = 8;
    else if (b < 0xe0)
      c = 2;
    else if (b == 0xe0)
      c = 10;
    else if (b == 0xed)
      c = 4;
    else if (b < 0xf0)
      c = 3;
    else if (b == 0xf0)
      c = 11;
    else if (b < 0xf4)
      c = 6;
    else if (b == 0xf4)
      c = 5;
    t[b] = c;
  }
  return t;
}();

constexpr std::array<std::array<std::uint8_t, 12>, 9> transitions = [] {
  std::array<std::array<std::uint8_t, 12>, 9> t{};
  for (auto& row : t) row.fill(reject);
  // From accept: a lead byte chooses what must follow.
  t[accept][0] = accept;
  t[accept][2] = tail1;
  t[accept][3] = tail2;
  t[accept][10] = e0_second;
  t[accept][4] = ed_second;
  t[accept][11] = f0_second;
  t[accept][6] = tail3;
  t[accept][5] = f4_second;
  // Continuation bytes are the classes 1 (80..8F), 9 (90..9F) and 7 (A0..BF).
  for (std::size_t c : {1u, 9u, 7u}) {
    t[tail1][c] = accept;
    t[tail2][c] = tail1;
    t[tail3][c] = tail2;
  }
  t[e0_second][7] = tail1;                    // no overlong 3-byte forms
  t[ed_second][1] = t[ed_second][9] = tail1;  // no surrogates
  t[f0_second][9] = t[f0_second][7] = tail2;  // no overlong 4-byte forms
  t[f4_second][1] = tail2;                    // nothing above U+10FFFF
  return t;
}();

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::uint8_t state = accept;
  for (char ch : text) {
    state = transitions[state][byte_classes[static_cast<unsigned char>(ch)]];
    if (state == reject) return false;
  }
  return state == accept;
}

}  // namespace velmora
