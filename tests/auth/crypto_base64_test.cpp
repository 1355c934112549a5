// Digests, hexadecimal forms and the lenient Base64 of Basic credentials.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/auth/base64.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"

namespace velmora {
namespace {

// Known inputs and results are run through the digest, hexadecimal, comparison and Base64
// functions, and where two functions are inverse, through both. The helper here only views the
// characters as bytes without copying them, so the text must outlive the span.
std::span<std::uint8_t const> bytes(std::string_view s) {
  return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

// "abc" is divided between salt and password in three ways and gives one digest, so the salt comes
// first and nothing is put between the two.
TEST(salted_sha1, is_sha1_of_salt_then_password) {
  // FIPS 180 test vector: SHA-1("abc").
  EXPECT_EQ(to_hex_bytes(salted_sha1(bytes(""), "abc")),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex_bytes(salted_sha1(bytes("ab"), "c")),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex_bytes(salted_sha1(bytes("abc"), "")),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(hex_bytes, round_trip_and_strict_length) {
  // Three bytes take exactly six digits: five or seven are refused, as is "g". Both letter cases
  // are read, but lower case is written.
  std::array<std::uint8_t, 3> out{};
  EXPECT_TRUE(from_hex_bytes("0aFf10", out));
  EXPECT_EQ(to_hex_bytes(out), "0aff10");
  EXPECT_FALSE(from_hex_bytes("0aff1", out));
  EXPECT_FALSE(from_hex_bytes("0aff100", out));
  EXPECT_FALSE(from_hex_bytes("0aff1g", out));
}

TEST(secure_equal, compares_length_and_bytes) {
  EXPECT_TRUE(secure_equal(std::string_view("abc"), std::string_view("abc")));
  EXPECT_FALSE(secure_equal(std::string_view("abc"), std::string_view("abd")));
  EXPECT_FALSE(secure_equal(std::string_view("abc"), std::string_view("abcd")));
  EXPECT_TRUE(secure_equal(std::string_view(), std::string_view()));
}

// Two equal 64-bit draws would fail this test by chance, at odds of one in 2^64.
TEST(random_values, differ_between_draws) { EXPECT_NE(random_u64(), random_u64()); }

TEST(base64_decode, lenient_standard_alphabet) {
  struct row {
    std::string in;
    std::string out;
  };
  // In "!!!!dQ" the marks are skipped yet count towards the minimum of four characters. "d" is 29
  // and "Q" is 16, so the byte is 29 * 4 + 16 / 16 = 117, which is "u".
  row const rows[] = {
      {"dXNlcjpwYXNz", "user:pass"},
      {"dXNlcjpwYXM=", "user:pas"},
      {"dXNlcjpwYXM", "user:pas"},  // padding may be missing
      {"dXNlcjpwYQ==", "user:pa"},
      {"dXNlcjpwYQ", "user:pa"},
      {"dXNl cjpw\tYXNz", "user:pass"},  // characters outside the alphabet are skipped
      {"dXN", ""},                       // shorter than four characters
      {"", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"====", ""},
      {"!!!!dQ", "u"},
  };
  for (auto const& r : rows) EXPECT_EQ(base64_decode(r.in), r.out) << r.in;
}

TEST(base64_encode, standard_alphabet_with_padding_round_trips) {
  // RFC 4648 vectors, and bytes that give "+" and "/".
  struct row {
    std::string_view in, out;
  } const rows[] = {{"", ""},
                    {"f", "Zg=="},
                    {"fo", "Zm8="},
                    {"foo", "Zm9v"},
                    {"foob", "Zm9vYg=="},
                    {"fooba", "Zm9vYmE="},
                    {"foobar", "Zm9vYmFy"},
                    {"\xfb\xff", "+/8="}};
  for (auto const& r : rows) {
    EXPECT_EQ(base64_encode(r.in), r.out) << r.in;
    EXPECT_EQ(base64_decode(base64_encode(r.in)), r.in);
  }
  // Longer than one encoding block: the pieces join without padding inside.
  std::string big(3 * 1024 * 1024 + 2, 'x');
  // The size leaves two bytes after the last group of three, so the text ends in a single "=".
  // Padding inside, where pieces meet, would mean that they were not cut at multiples of three.
  EXPECT_EQ(base64_decode(base64_encode(big)), big);
}

}  // namespace
}  // namespace velmora
