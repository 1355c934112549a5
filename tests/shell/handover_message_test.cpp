// The hand-over message and its items: what a second launch sends for its
// arguments, what the running instance accepts and opens.
#include <gtest/gtest.h>

#include <random>

#include "app/shell/handover_message.hpp"

namespace velmora::test {
namespace {

// Feeds the hand-over functions fixed messages, mutated messages and launch arguments. On the
// sending side handover_item turns an argument into an item and encode_handover packs the items
// into a JSON array. On the receiving side parse_handover unpacks the array and item_to_open
// decides what may be opened. The tests use no socket or process, so each function's result is
// compared directly.
TEST(HandoverMessage, AcceptsOnlyOneFlatArrayOfStringsUpTo64KiB) {
  struct row {
    std::string message;
    std::optional<std::vector<std::string>> items;
  };
  std::string const big_item(max_handover_bytes - 4, 'a');  // ["…"] is 4 more
  // An empty array is a valid message with no items, while an empty message is refused, so the
  // rows keep an empty list apart from nullopt.
  std::vector<row> const rows = {
      {R"([])", std::vector<std::string>{}},
      {R"(["a","b c","\u00fc"])", std::vector<std::string>{"a", "b c", "\xc3\xbc"}},
      {" [ \"x\" ] \n", std::vector<std::string>{"x"}},
      {"[\"" + big_item + "\"]", std::vector<std::string>{big_item}},
      {"[\"" + big_item + "a\"]", std::nullopt},  // one byte over
      {"", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"(["a"][])", std::nullopt},
      {R"(["a")", std::nullopt},
      {std::string(100, '['), std::nullopt},
      {"[\"\xff\"]", std::nullopt},  // not UTF-8
  };
  for (auto const& r : rows) {
    EXPECT_EQ(parse_handover(r.message), r.items) << r.message.substr(0, 40);
  }
}

TEST(HandoverMessage, EncodesWhatItParsesAndRefusesTooLongLists) {
  std::vector<std::string> const items = {"/a b/ü.torrent", "magnet:?xt=urn:btih:00", "\"q\"\\"};
  auto const m = encode_handover(items);
  ASSERT_TRUE(m);
  EXPECT_EQ(parse_handover(*m), items);
  // With its quotes and a comma each item takes 4 bytes, so 40000 of them need about 160000 bytes,
  // far over the 65536 allowed.
  EXPECT_FALSE(encode_handover(std::vector<std::string>(40000, "x")));
}

TEST(HandoverMessage, MutatedMessagesNeverParseIntoAnythingButStrings) {
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(27);
  std::string const seed = *encode_handover({"/home/u/a.torrent", "magnet:?xt=urn:btih:ab"});
  char const alphabet[] = "[]{}\",:\\u0123456789abcdefnulltrue \x01\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string m = seed;
    int const edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: insert then appends, but erase and overwrite have no byte
      // there and are skipped.
      std::size_t const pos = rng() % (m.size() + 1);
      // The -1 leaves out the literal's closing NUL.
      char const c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: m.insert(pos, 1, c); break;
        case 1:
          if (pos < m.size()) m.erase(pos, 1);
          break;
        default:
          if (pos < m.size()) m[pos] = c;
          break;
      }
    }
    auto const items = parse_handover(m);
    if (items) {
      // Whatever parsed is a list of strings that encodes back to a message
      // parsing to the same list.
      auto const again = encode_handover(*items);
      ASSERT_TRUE(again) << m;
      EXPECT_EQ(parse_handover(*again), items) << m;
    }
  }
}

TEST(HandoverMessage, ItemsAreMadeAbsoluteAndOpenedAsPathsOrLowerCaseLinks) {
  struct row {
    std::string arg;
    std::string sent;                   // what the second launch sends
    std::optional<std::string> opened;  // what the running instance opens
  };
  std::filesystem::path const cwd = "/home/u/dl";
  // Unsupported links such as ftp are sent unchanged and turned down only by item_to_open. The
  // path with the byte FF is not UTF-8 and could not travel in JSON, so it goes as a file link
  // with %FF and is decoded back on arrival.
  std::vector<row> const rows = {
      {"x.torrent", "/home/u/dl/x.torrent", "/home/u/dl/x.torrent"},
      {"../a b.torrent", "/home/u/a b.torrent", "/home/u/a b.torrent"},
      {"ünï.torrent", "/home/u/dl/ünï.torrent", "/home/u/dl/ünï.torrent"},
      {"/abs/./y.torrent", "/abs/y.torrent", "/abs/y.torrent"},
      {"file:///tmp/a%20b.torrent", "file:///tmp/a%20b.torrent", "/tmp/a b.torrent"},
      {"MAGNET:?xt=urn:btih:AB", "MAGNET:?xt=urn:btih:AB", "magnet:?xt=urn:btih:AB"},
      {"Https://h/t.torrent", "Https://h/t.torrent", "https://h/t.torrent"},
      {"ftp://h/t.torrent", "ftp://h/t.torrent", std::nullopt},
      {"javascript:alert(1)", "javascript:alert(1)", std::nullopt},
      {"file:relative", "file:relative", std::nullopt},
      {std::string("/bad\xff.torrent"), "file:///bad%FF.torrent", std::string("/bad\xff.torrent")},
  };
  for (auto const& r : rows) {
    std::string const sent = handover_item(r.arg, cwd);
    EXPECT_EQ(sent, r.sent) << r.arg;
    EXPECT_EQ(item_to_open(sent), r.opened) << r.arg;
  }
  // item_to_open is given no working folder, so it cannot resolve a relative path.
  EXPECT_EQ(item_to_open("relative.torrent"), std::nullopt);
  EXPECT_EQ(item_to_open("/x/notes.txt"), std::nullopt);
  EXPECT_EQ(item_to_open("/x/A.TORRENT"), std::nullopt);
  EXPECT_EQ(item_to_open("file:///x/notes.txt"), std::nullopt);
  // The explicit length 4 keeps the NUL inside the string; without it the text would end at "/a".
  EXPECT_EQ(item_to_open(std::string("/a\0b", 4)), std::nullopt);
}

}  // namespace
}  // namespace velmora::test
