// The pure pieces of the server layer: query values, path decoding, client
// address parsing.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/server/client_address.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "core/base/uri_decode.hpp"

namespace velmora {
namespace {

// Checks the string functions of the server layer from tables and single calls, with no server
// running. Two query lookups are covered: one returns the value's bytes undecoded, the other
// decodes into a limited size and reports a state. The path decoder and the IPv4 parser follow,
// mainly with malformed input, which the first leaves as it is and the second rejects.
TEST(find_query_param, matches_whole_names_and_keeps_value_bytes) {
  struct row {
    char const* query;
    char const* name;
    bool present;
    char const* value;
  };
  // "xih" and the "ih" inside "x=ih=4" must not match, the first of two equal names wins, and a
  // name without "=" counts as absent.
  row const rows[] = {
      {"xih=1&ih=2", "ih", true, "2"}, {"ih=", "ih", true, ""},
      {"ih=&x=1", "ih", true, ""},     {"a=1", "ih", false, ""},
      {"", "ih", false, ""},           {"ih=a%20b&ih=c", "ih", true, "a%20b"},
      {"IH=1", "ih", false, ""},  // exact case, unlike the server's form reader
      {"x=1&ih=3&y", "ih", true, "3"}, {"ih", "ih", false, ""},
      {"x=ih=4", "ih", false, ""},
  };
  for (auto const& r : rows) {
    auto const v = find_query_param(r.query, r.name);
    // An absent parameter and an empty value compare equal as text. Only the data pointer tells
    // them apart: null for absent, not null for "ih=".
    EXPECT_EQ(v.data() != nullptr, r.present) << r.query;
    EXPECT_EQ(v, r.value) << r.query;
  }
}

TEST(get_query_var, decodes_and_tells_absent_from_too_long) {
  using st = query_var::state;
  struct row {
    char const* query;
    char const* name;
    std::size_t buffer;
    st status;
    std::string value;
  };
  // Names match in any case here, and "+" becomes a space. The size needs one byte more than the
  // value: with 11, ten characters fit and eleven give too_long with an empty value, not a cut
  // one.
  row const rows[] = {
      {"token=abc", "token", 41, st::found, "abc"},
      {"TOKEN=abc", "token", 41, st::found, "abc"},
      {"a=1&token=x%20y+z", "token", 41, st::found, "x y z"},
      {"token=", "token", 41, st::found, ""},
      {"tokens=1", "token", 41, st::absent, ""},
      {"", "token", 41, st::absent, ""},
      {"token=1234567890", "token", 11, st::found, "1234567890"},
      {"token=12345678901", "token", 11, st::too_long, ""},
  };
  for (auto const& r : rows) {
    auto const v = get_query_var(r.query, r.name, r.buffer);
    EXPECT_EQ(v.status, r.status) << r.query;
    EXPECT_EQ(v.value, r.value) << r.query;
  }
}

// In a path "+" stays a plus, unlike in a query value. Incomplete or non-hex escapes are copied
// through, so "%41%" gives "A%".
TEST(percent_decode_path, decodes_valid_escapes_only) {
  EXPECT_EQ(percent_decode_path("/a%2Fb%2fc"), "/a/b/c");
  EXPECT_EQ(percent_decode_path("/a+b"), "/a+b");
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
  EXPECT_EQ(percent_decode_path("%"), "%");
  EXPECT_EQ(percent_decode_path("%41%"), "A%");
  // The decoded zero byte is part of the result, so the expected string needs its length of 4
  // spelled out.
  EXPECT_EQ(percent_decode_path("/x%00y"), std::string("/x\0y", 4));
}

TEST(parse_client_ipv4, dotted_quads_and_mapped_addresses) {
  EXPECT_EQ(parse_client_ipv4("127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(parse_client_ipv4("127.1.2.3"), 0x7f010203u);
  EXPECT_EQ(parse_client_ipv4("192.168.1.5"), 0xc0a80105u);
  EXPECT_EQ(parse_client_ipv4("::ffff:127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(parse_client_ipv4("::1"), std::nullopt);
  EXPECT_EQ(parse_client_ipv4(""), std::nullopt);
  EXPECT_EQ(parse_client_ipv4("127.1"), std::nullopt);
  EXPECT_EQ(parse_client_ipv4("127.0.0.1 "), std::nullopt);
  EXPECT_TRUE(is_loopback_ipv4(0x7f000001u));
  EXPECT_TRUE(is_loopback_ipv4(0x7fffffffu));
  EXPECT_FALSE(is_loopback_ipv4(0x80000001u));
  EXPECT_FALSE(is_loopback_ipv4(0x0a7f0001u));
}

}  // namespace
}  // namespace velmora
