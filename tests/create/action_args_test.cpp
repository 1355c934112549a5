// The argument rules the create and browse actions share: the parsed map,
// the engine's unescaping and escaping, the flag rule and the raw scan of
// repeated list arguments.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/create/action_args.hpp"

namespace velmora {
namespace {

TEST(action_args, parse_splits_decodes_and_keeps_the_last_duplicate) {
  auto const m = parse_action_args("action=x&a=1&b=two+words&c=%41%62&a=2&flag&d=1=2&e=&f=%4");
  EXPECT_EQ(m.at("action"), "x");
  EXPECT_EQ(m.at("a"), "2");
  EXPECT_EQ(m.at("b"), "two words");
  EXPECT_EQ(m.at("c"), "Ab");
  EXPECT_FALSE(m.contains("flag"));
  EXPECT_EQ(m.at("d"), "1");
  EXPECT_EQ(m.at("e"), "");
  EXPECT_EQ(m.at("f"), "");  // a malformed escape ends the value
}

TEST(action_args, unescape_stops_at_a_malformed_escape) {
  struct row {
    std::string in, out;
  };
  for (auto const& r : std::vector<row>{{"abc", "abc"},
                                        {"a+b", "a b"},
                                        {"http%3A%2F%2Fh", "http://h"},
                                        {"ab%zzcd", "ab"},
                                        {"ab%2", "ab"},
                                        {"%00x", std::string("\0x", 2)}}) {
    EXPECT_EQ(unescape_arg(r.in), r.out) << r.in;
  }
}

TEST(action_args, escape_keeps_only_the_engine_set) {
  EXPECT_EQ(escape_arg("a b&c"), "a%20b%26c");
  EXPECT_EQ(escape_arg("AZaz09-_!.~*()"), "AZaz09-_!.~*()");
  EXPECT_EQ(escape_arg("http://h/x?y=1"), "http%3a%2f%2fh%2fx%3fy%3d1");
  EXPECT_EQ(escape_arg("\xc3\xa9"), "%c3%a9");
}

TEST(action_args, flags_are_true_unless_false_or_zero) {
  EXPECT_TRUE(arg_to_bool(""));
  EXPECT_TRUE(arg_to_bool("no"));
  EXPECT_TRUE(arg_to_bool("1"));
  EXPECT_FALSE(arg_to_bool("false"));
  EXPECT_FALSE(arg_to_bool("0"));
  EXPECT_TRUE(arg_to_bool("False"));
}

TEST(action_args, list_scan_finds_every_occurrence_after_an_ampersand) {
  auto const args = "action=create-torrent&t=A&x=1&t=B%3Ab&url_seed=C&t=";
  EXPECT_EQ(scan_list_arg(args, "t"), (std::vector<std::string>{"A", "B:b", ""}));
  EXPECT_EQ(scan_list_arg(args, "url_seed"), (std::vector<std::string>{"C"}));
  // The very first parameter has no "&" before it.
  EXPECT_EQ(scan_list_arg("t=A&t=B", "t"), (std::vector<std::string>{"B"}));
  // "&tt=" is another key.
  EXPECT_TRUE(scan_list_arg("a=1&tt=2", "t").empty());
}

}  // namespace
}  // namespace velmora
