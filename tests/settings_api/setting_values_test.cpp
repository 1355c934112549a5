// The pure parts of the settings API: the "&s=&v=" parser, the number
// reading, the unit conversions with their limits and the port check.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "libtorrent-webui/src/settings/engine_pack.hpp"
#include "libtorrent-webui/src/settings/own_settings.hpp"
#include "libtorrent-webui/src/settings/setsetting_pairs.hpp"

namespace velmora {
namespace {

using pair_list = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Copies each parsed pair into a plain std::pair, so that a whole result can be compared with ==
// in one step and printed by gtest when it differs. The order is kept, so a comparison also checks
// the order in which the pairs were found. A std::nullopt value stays distinct from an empty
// string.
pair_list flatten(std::vector<setting_pair> const& pairs) {
  pair_list out;
  for (auto const& p : pairs) out.emplace_back(p.name, p.value);
  return out;
}

// Each row gives a raw argument string and the full list expected from it. The first use of a name
// wins: "&s=a&v=1&s=b&v=2&s=a&v=3" gives a=1 and b=2, and the 3 is dropped. A value that can't be
// decoded comes back as std::nullopt, while "&v=" with nothing after it is a real, empty value.
TEST(setting_pairs, parser_rules) {
  struct row {
    char const* args;
    pair_list expected;
  };
  row const rows[] = {
      {"", {}},
      {"action=setsetting", {}},
      {"action=setsetting&s=dht&v=0", {{"dht", "0"}}},
      {"&s=dht&v=0&s=dht&v=1", {{"dht", "0"}}},
      // The failed value still marks the name as seen.
      {"&s=dht&v=%zz&s=dht&v=1", {{"dht", std::nullopt}}},
      {"&s=a&v=%4", {{"a", std::nullopt}}},
      {"&s=a&v=%", {{"a", std::nullopt}}},
      // No "&" before the first name: no pair.
      {"s=dht&v=0", {}},
      // The "&" after the name must open "&v=".
      {"&s=dht&x=1&v=0", {}},
      {"&s=dht", {}},
      {"&s=dht&v=", {{"dht", ""}}},
      // Names are not decoded; values are ("+" a blank, escapes of either case).
      {"&s=a%20b&v=x+y%2fz%2F", {{"a%20b", "x y/z/"}}},
      {"&s=a&v=1&s=b&v=2&s=a&v=3", {{"a", "1"}, {"b", "2"}}},
      // A skipped malformed pair does not hide the next one.
      {"&s=a&s=b&v=2", {{"b", "2"}}},
      {"&s=&v=1", {{"", "1"}}},
  };
  for (auto const& r : rows) EXPECT_EQ(flatten(parse_setting_pairs(r.args)), r.expected) << r.args;
}

// Reading stops at the first character that is not a digit, so "12abc" is 12, and text with no
// leading number is 0. A sign counts only when a digit follows at once, which is why "- 5" is 0.
// Numbers too long for 64 bits stop at the nearest limit.
TEST(setting_numbers, leading_number_reads_like_atoi_without_overflow) {
  struct row {
    char const* text;
    std::int64_t value;
  };
  row const rows[] = {
      {"", 0},
      {"abc", 0},
      {"12abc", 12},
      {" 7", 7},
      {"-5", -5},
      {"+9", 9},
      {"- 5", 0},
      {"007", 7},
      {"2147483648", 2147483648LL},
      {"99999999999999999999999", INT64_MAX},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (auto const& r : rows) EXPECT_EQ(leading_number(r.text), r.value) << r.text;
  // The 32-bit reader stops at its own limits: 2147483648 is one above INT_MAX and would turn
  // negative if it were merely cut to 32 bits.
  EXPECT_EQ(leading_int32("2147483648"), INT_MAX);
  EXPECT_EQ(leading_int32("-2147483649"), INT_MIN);
}

// Rates are multiplied by 1024 (100 becomes 102400), the cache size by 64 (32 becomes 2048), and
// the connection count is passed on as it is. The product is limited to the int range: 40000000 *
// 64 is 2560000000, so the engine gets INT_MAX.
TEST(setting_numbers, conversions_are_64_bit_and_clamped) {
  auto const* ul = own_setting_by_name("max_ul_rate");
  auto const* dl = own_setting_by_name("max_dl_rate");
  auto const* cache = own_setting_by_name("cache.override_size");
  auto const* conns = own_setting_by_name("conns_globally");
  // The rows below use these pointers, and the failure text reads own->api_name, so a missing name
  // has to end the test here.
  ASSERT_TRUE(ul && dl && cache && conns);
  struct row {
    own_setting const* own;
    std::int64_t api;
    int engine;
  };
  row const rows[] = {
      {ul, 0, 0},
      {ul, 100, 102400},
      {ul, 2097151, 2147482624},  // the largest that fits
      {dl, 2097152, INT_MAX},     // would wrap in 32 bits
      {dl, 4194304, INT_MAX},     // would wrap to 0 in 32 bits
      {ul, INT64_MAX, INT_MAX},
      {ul, -3, -3072},
      {ul, INT64_MIN, INT_MIN},
      {cache, 32, 2048},
      {cache, 40000000, INT_MAX},
      {conns, 5000000000LL, INT_MAX},
      {conns, 77, 77},
  };
  for (auto const& r : rows)
    EXPECT_EQ(engine_value(r.own, r.api), r.engine) << r.own->api_name << " " << r.api;

  // The way back is an integer division that drops the remainder. INT_MAX / 1024 gives 2097151, so
  // a rate entered as 2097152 and clamped is shown one lower than it was entered.
  EXPECT_EQ(shown_value(ul, 1536), 1);
  EXPECT_EQ(shown_value(ul, 1023), 0);
  EXPECT_EQ(shown_value(ul, -1536), -1);  // toward zero
  EXPECT_EQ(shown_value(ul, INT_MAX), 2097151);
  EXPECT_EQ(shown_value(cache, 2048), 32);
  EXPECT_EQ(shown_value(conns, 123), 123);
}

// The check has to see the whole 64-bit number. Cut to 16 bits first, 65536 would become 0 and
// 4294967297 would become port 1.
TEST(setting_numbers, ports_outside_1_to_65535_are_refused) {
  EXPECT_EQ(valid_port(0), std::nullopt);
  EXPECT_EQ(valid_port(-1), std::nullopt);
  EXPECT_EQ(valid_port(65536), std::nullopt);
  EXPECT_EQ(valid_port(4294967297LL), std::nullopt);  // 1 after a 32-bit wrap
  EXPECT_EQ(valid_port(1), std::optional<std::uint16_t>(1));
  EXPECT_EQ(valid_port(65535), std::optional<std::uint16_t>(65535));
}

TEST(own_settings, every_own_name_maps_onto_an_engine_setting) {
  EXPECT_EQ(own_settings().size(), 14u);
  for (auto const& s : own_settings()) {
    EXPECT_GE(s.index, 0) << s.engine_name;
    // Both lookups must return the address of this very entry. If two entries shared an index or a
    // name, a lookup could find only one of them and the other would fail here.
    EXPECT_EQ(own_setting_for_index(s.index), &s);
    EXPECT_EQ(own_setting_by_name(s.api_name), &s);
  }
}

// Entries are removed from the pack, not switched off in it, so applying the pack leaves the
// engine's present value for them alone. The listen list goes as a whole, although its first
// address is on loopback, because the second one is 0.0.0.0.
TEST(engine_pack, loopback_drops_what_would_leave_127_0_0_1) {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, true);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, true);
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:7000,0.0.0.0:7000");
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "example.org:6881");
  pack.set_int(lt::settings_pack::connections_limit, 50);
  keep_on_loopback(pack);
  EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_dht));
  EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_upnp));
  EXPECT_FALSE(pack.has_val(lt::settings_pack::listen_interfaces));
  EXPECT_FALSE(pack.has_val(lt::settings_pack::dht_bootstrap_nodes));
  EXPECT_TRUE(pack.has_val(lt::settings_pack::enable_lsd));  // off stays off
  EXPECT_EQ(pack.get_int(lt::settings_pack::connections_limit), 50);

  lt::settings_pack port;
  set_listen_port(port, 7001, true);
  keep_on_loopback(port);
  EXPECT_EQ(port.get_str(lt::settings_pack::listen_interfaces), "127.0.0.1:7001");
  lt::settings_pack open;
  set_listen_port(open, 7001, false);
  EXPECT_EQ(open.get_str(lt::settings_pack::listen_interfaces), "0.0.0.0:7001");
  // Each control character, 0x7f included, becomes one "?", so the length stays 8. Only the escape
  // byte of "\x1b[0m" is replaced; the printable "[0m" remains.
  EXPECT_EQ(printable(std::string("a\nb\x1b[0m\x7f", 8)), "a?b?[0m?");
}

}  // namespace
}  // namespace velmora
