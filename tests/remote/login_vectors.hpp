#pragma once
// Known answers of the remote login and the keystream counters, printed by
// tests/remote/login_vectors.py (plain integers and hashlib) for the inputs
// below; login_fixture.hpp feeds the same inputs through the random seam.
#include <cstdint>

namespace velmora::test::vectors {

inline constexpr char const* user = "alice";
inline constexpr char const* password = "correct horse";
// Salt bytes (the first one zero: hashed without it) and the server's b.
inline constexpr std::uint8_t salt_raw[10] = {0x00, 0x11, 0x22, 0x33, 0x44,
                                              0x55, 0x66, 0x77, 0x88, 0x99};
inline std::uint8_t b_byte(int i) { return static_cast<std::uint8_t>(i * 37 + 11); }  // 128 bytes
// The browser's a is remote_browser's default ((i * 53 + 7) for 32 bytes).

inline constexpr char const* salt = "316059037807746189465";
inline constexpr char const* A =
    "2645514000360799079783257151239427800786516907739914795781859264529818330672992453803143694109"
    "3003"
    "6940737797911501033715457462635269425745949695057559439753074161598706118364563446493886814141"
    "7998"
    "5584595085055911791969402572949451330479332872521645956776850178948981913602712181816253993690"
    "0917"
    "35667141681035";
inline constexpr char const* B =
    "8938310241994449173032450631342489404082204341415081809302909209768119866880992935002531843225"
    "9783"
    "4399971074707039432353015761761819399821528246334648770779754456464159211036617141879672768781"
    "4028"
    "2482699250240530595068713852764551680355560577133900197802238870950767583071731850537486699157"
    "8807"
    "78688464017996";
inline constexpr char const* K_hex = "da77b8494d0414b761906762337ec280f7fd18f0";
inline constexpr char const* M = "409742641958653485634341970844360679116862444881";
inline constexpr char const* HAMK = "257217658003490627948388463499505284894987497071";

// A private value whose proof begins with a zero byte (a 19-byte number).
inline constexpr char const* zero_led_a_hex =
    "073c71a6db10457aafe4194e83b8ed22578cc1f62b6095caff34699ed3084050";
inline constexpr char const* zero_led_M = "2101230032244351081260627196957491747841162696";
inline constexpr char const* zero_led_HAMK = "1321569960832814698088301324048051564544123605938";

// Counter blocks (hex, byte 0 first) of the session key's base.
inline constexpr char const* counter_0 = "f7fd18f0f7fd18f0f7fd18f0f7fd18f0";
inline constexpr char const* counter_5 = "fcfd18f0f7fd18f0f7fd18f0f7fd18f0";
inline constexpr char const* counter_6 = "fdfd18f0f7fd18f0f7fd18f0f7fd18f0";
// Base ff x9, 12 x7: + 1 and + 2^64-1 carry; ff x16 + 3 wraps.
inline constexpr char const* carry_1 = "00000000000000000013121212121212";
inline constexpr char const* carry_max = "feffffffffffffff0013121212121212";
inline constexpr char const* wrap_3 = "02000000000000000000000000000000";

}  // namespace velmora::test::vectors
