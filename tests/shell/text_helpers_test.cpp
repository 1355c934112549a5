// The shell's text, digest and form helpers: formats fixed byte for byte.
#include <gtest/gtest.h>

#include "app/shell/text_helpers.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

TEST(TextHelpers, Md5IsLowercaseHex) {
  EXPECT_EQ(text::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(text::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(text::md5_hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(TextHelpers, ConversionsFailOnInvalidInput) {
  // The explicit length 5 carries the NUL into the string; the result is cut there.
  EXPECT_EQ(text::from_std_string(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(text::from_std_string("\xc3\xbc"), "\xc3\xbc");
  // C3 opens a two-byte UTF-8 sequence whose second byte is absent.
  EXPECT_EQ(text::from_std_string("\xc3"), std::nullopt);
  EXPECT_EQ(text::from_wide(U"a\u00fc\U0001F600"), "a\xc3\xbc\xf0\x9f\x98\x80");
  // D800 is a lone surrogate, and 110000 below is one past the last code point, 10FFFF.
  EXPECT_EQ(text::from_wide(std::u32string(1, char32_t(0xD800))), std::nullopt);
  EXPECT_EQ(text::from_wide(std::u32string(1, char32_t(0x110000))), std::nullopt);
  EXPECT_EQ(text::percent_unescape("a%20b%C3%BC"), "a b\xc3\xbc");
  EXPECT_EQ(text::percent_unescape("a%2"), std::nullopt);
  EXPECT_EQ(text::percent_unescape("a%zz"), std::nullopt);
  // The escape itself is well formed, but the byte FF cannot occur in UTF-8, so the decoded text
  // is refused.
  EXPECT_EQ(text::percent_unescape("%FF"), std::nullopt);
  EXPECT_EQ(text::percent_escape("a b/ü?#:@"), "a%20b/%C3%BC%3F%23:@");
}

TEST(TextHelpers, SlicingHelpers) {
  EXPECT_EQ(text::substring_after("a?b?c", '?'), "b?c");
  EXPECT_EQ(text::substring_after("abc", '?'), std::nullopt);
  // The separator stays; only what follows it is replaced.
  EXPECT_EQ(text::replacing_after("u?x=1", "y=2", '?'), "u?y=2");
  EXPECT_EQ(text::replacing_after("u", "y=2", '?'), std::nullopt);
  struct row {
    std::optional<std::string_view> from, to;
    std::optional<std::string> result;
  };
  std::string_view const t = "key=[value] tail";
  // An absent `to` runs to the end, but an empty rest after "tail" gives nullopt, not "". In the
  // last row the only k is the one `from` matched: that gives nullopt too, not "ey=[value] tail"
  // as an absent `to` would.
  for (auto const& r : std::vector<row>{{"[", "]", "value"},
                                        {std::nullopt, "]", "key=[value"},
                                        {"<", "]", "key=[value"},  // absent from: from the start
                                        {"[", std::nullopt, "value] tail"},
                                        {"[", "#", "value] tail"},
                                        {"tail", std::nullopt, std::nullopt},
                                        {"k", "k", std::nullopt}}) {
    EXPECT_EQ(text::between(t, r.from, r.to), r.result);
  }
}

TEST(TextHelpers, QueryCodecsDecodeBeforeSplitting) {
  // b=x%3Dy decodes to b=x=y, which no longer splits into one name and one value, so b is dropped,
  // as is c without "=". The later a wins, and an empty name or value is kept.
  auto const p = text::http_parms("a=1&b=x%3Dy&c&d=%41&a=2&e=&=f");
  std::map<std::string, std::string> const expected = {
      {"a", "2"}, {"d", "A"}, {"e", ""}, {"", "f"}};
  EXPECT_EQ(p, expected);
  text::form const f = {{"k y", "v&w"}, {"z", "1"}};
  EXPECT_EQ(text::http_form_no_esc(f), "k y=v&w&z=1");
  // Only the key is escaped: the & in the value "v&w" goes out as it is, so splitting this text at
  // & would not give the same fields back.
  EXPECT_EQ(text::http_form(f), "k%20y=v&w&z=1");
  EXPECT_EQ(text::http_form_no_esc({}), "");
}

TEST(TextHelpers, MultipartBodyIsByteExact) {
  temp_dir dir;
  write_text(dir.path() / "a.crash", "CRASH");
  std::vector<std::pair<std::string, text::part_value>> const parts = {
      {"name", std::string("value")},
      {"meta", nlohmann::json({{"k", 1}})},
      {"dfn", text::file_part{dir.path() / "a.crash"}},
      {"n", text::other_part{}},
  };
  // The file part's name gains ".txt". The other_part adds a bare boundary line without headers or
  // body, hence the two boundaries in a row at the end.
  std::string const expected =
      "--boundary_xyz\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n"
      "\r\n"
      "value\r\n"
      "--boundary_xyz\r\n"
      "Content-Disposition: form-data; name=\"meta\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n"
      "{\"k\":1}\r\n"
      "--boundary_xyz\r\n"
      "Content-Disposition: form-data; name=\"dfn\"; filename=\"a.crash.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "CRASH\r\n"
      "--boundary_xyz\r\n"
      "--boundary_xyz--\r\n";
  EXPECT_EQ(text::multipart_form_data(parts), expected);
  // Without parts the closing boundary is still written.
  EXPECT_EQ(text::multipart_form_data({}), "--boundary_xyz--\r\n");
}

}  // namespace
}  // namespace velmora::test
