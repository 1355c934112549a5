// The wallet's handshake names and ids, its extended messages on the wire,
// and which torrents take part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>

#include "wallet/extension_ids.hpp"

namespace velmora::test {
namespace {

using strings = std::vector<std::string>;

// Bencoding writes dictionary keys in sorted order, so the text comparison below does not depend
// on the order in which names were added.
std::string bencoded(lt::entry const& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// New ids start one above the highest integer id already in "m" and count up by one per name,
// whatever order the existing ids stand in. After 1, 3 and 2 the first new name gets 4.
TEST(wallet_handshake, names_follow_the_engines_ids_and_stay_within_one_byte) {
  struct row {
    char const* name;
    char const* m;  // the engine's "m", bencoded
    strings names;
    char const* expected_m;
    // Id to name, for the ids handed out here. It can differ from "m": with a=2 and x=7 present,
    // "a" still uses up 8 in this map while "m" keeps a=2, so "b" becomes 9 in both.
    std::map<int, std::string> expected_own;
  };
  // The id range ends at one byte. With x=254, "a" takes 255 and "b" and "c" are left out of both
  // maps; with x=300 there is no room above it and nothing is added.
  row const rows[] = {
      {"after ids 1 to 3",
       "d1:xi1e1:yi3e1:zi2ee",
       {"a", "b"},
       "d1:ai4e1:bi5e1:xi1e1:yi3e1:zi2ee",
       {{4, "a"}, {5, "b"}}},
      {"no m yet", nullptr, {"a"}, "d1:ai1ee", {{1, "a"}}},
      {"non-integer values are no ids", "d1:x3:abce", {"a"}, "d1:ai1e1:x3:abce", {{1, "a"}}},
      {"a name already there keeps its id",
       "d1:ai2e1:xi7ee",
       {"a", "b"},
       "d1:ai2e1:bi9e1:xi7ee",
       {{8, "a"}, {9, "b"}}},
      {"ids end at 255", "d1:xi254ee", {"a", "b", "c"}, "d1:ai255e1:xi254ee", {{255, "a"}}},
      {"nothing above an id of 255", "d1:xi300ee", {"a"}, "d1:xi300ee", {}},
      {"no names, nothing added", "d1:xi1ee", {}, "d1:xi1ee", {}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    lt::entry handshake(lt::entry::dictionary_t);
    // A row without "m" leaves the key absent, so the call has to create the dictionary itself and
    // start at 1.
    if (r.m) handshake["m"] = lt::bdecode(std::string_view(r.m));
    std::map<int, std::string> own;
    wallet::advertise_names(handshake, r.names, own);
    auto const* m = handshake.find_key("m");
    EXPECT_EQ(m ? bencoded(*m) : "", r.names.empty() && !r.m ? "" : r.expected_m);
    EXPECT_EQ(own, r.expected_own);
  }
}

// One missing or unusable id rejects the whole peer. The bounds are inclusive, as b=255 shows, and
// only the asked names are checked: the extra "c" with id 0 does no harm.
TEST(wallet_handshake, a_peer_is_a_wallet_peer_only_with_an_id_from_1_to_255_for_every_name) {
  strings const names = {"a", "b"};
  struct row {
    char const* name;
    char const* handshake;  // bencoded
    std::optional<std::map<std::string, int>> expected;
  };
  row const rows[] = {
      {"both names", "d1:md1:ai3e1:bi255eee", std::map<std::string, int>{{"a", 3}, {"b", 255}}},
      {"extra names are fine", "d1:md1:ai1e1:bi2e1:ci0eee",
       std::map<std::string, int>{{"a", 1}, {"b", 2}}},
      {"a name missing", "d1:md1:ai3eee", std::nullopt},
      {"id 0: not supported", "d1:md1:ai0e1:bi2eee", std::nullopt},
      {"id 300", "d1:md1:ai300e1:bi2eee", std::nullopt},
      {"id -1", "d1:md1:ai-1e1:bi2eee", std::nullopt},
      {"id a string", "d1:md1:a1:31:bi2eee", std::nullopt},
      {"no m", "d1:pi6881ee", std::nullopt},
      {"m a list", "d1:ml1:aee", std::nullopt},
      {"not a dictionary", "li1ee", std::nullopt},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    lt::error_code ec;
    // The decoded node points into the text it was read from; the rows are string literals, so
    // that text outlives it.
    auto const node = lt::bdecode(std::string_view(r.handshake), ec);
    // Every row is valid bencoding, even those with the wrong shape, so a refusal comes from
    // peer_ids_for and not from the decoder.
    ASSERT_FALSE(ec);
    EXPECT_EQ(wallet::peer_ids_for(node, names), r.expected);
  }
  lt::error_code ec;
  auto const node = lt::bdecode(std::string_view("d1:md1:ai1eee"), ec);
  // With an empty list every peer would have "all" the names; the answer must still be no wallet
  // peer.
  EXPECT_EQ(wallet::peer_ids_for(node, {}), std::nullopt);  // the helper named nothing
  // The session keeps duplicate names when the helper registers them twice, so a repeated name
  // must collapse to one entry and not cause a refusal.
  strings const twice = {"a", "a"};
  EXPECT_EQ(wallet::peer_ids_for(node, twice), (std::map<std::string, int>{{"a", 1}}));
}

TEST(wallet_handshake, extended_messages_are_framed_for_the_peers_id) {
  std::string const body = "hello";
  // The length is big-endian and counts all that follows it: 0x14, the peer's id and five body
  // bytes make 7. The expected string needs its explicit size because it begins with zero bytes.
  auto const frame = wallet::extended_message(7, body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->begin(), frame->end()),
            std::string("\x00\x00\x00\x07\x14\x07hello", 11));

  // max_extended_body is itself too long; one byte less is the largest body. The length field
  // 0xfffb is 65531, the body plus two, so that body has 65529 bytes.
  std::string const largest(wallet::max_extended_body - 1, 'x');
  auto const big = wallet::extended_message(255, largest);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big->begin(), big->begin() + 6),
            std::string("\x00\x00\xff\xfb\x14\xff", 6));
  EXPECT_EQ(big->size(), largest.size() + 6);

  EXPECT_FALSE(wallet::extended_message(1, std::string(wallet::max_extended_body, 'x')));
  EXPECT_FALSE(wallet::extended_message(0, body));
  EXPECT_FALSE(wallet::extended_message(256, body));
}

// The four bytes are read little-endian and scaled to 0 to 100. 80 00 00 00 is therefore only 128,
// close to zero, and is in at 1; read the other way it would lie near 50 and be out.
TEST(wallet_swarm_share, the_first_four_key_bytes_decide_against_the_percent) {
  auto key = [](std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    lt::sha1_hash h;
    h[0] = b0, h[1] = b1, h[2] = b2, h[3] = b3;
    h[4] = 0xff;  // beyond the first four: never read
    return h;
  };
  struct row {
    char const* name;
    lt::sha1_hash key;
    std::int32_t percent;
    bool in;
  };
  // A percent of 0 or less takes no torrent, not even the zero key, and 100 or more takes every
  // one. The tiny excess over 50 in the first row must not push that key out.
  row const rows[] = {
      {"00 00 00 80 at 50 (50.0000000116)", key(0, 0, 0, 0x80), 50, true},
      {"00 00 00 80 at 49", key(0, 0, 0, 0x80), 49, false},
      {"FF FF FF FF at 50", key(0xff, 0xff, 0xff, 0xff), 50, false},
      {"FF FF FF FF at 99", key(0xff, 0xff, 0xff, 0xff), 99, false},
      {"FF FF FF FF at 100", key(0xff, 0xff, 0xff, 0xff), 100, true},
      {"read little-endian: 80 00 00 00 at 1", key(0x80, 0, 0, 0), 1, true},
      {"zero key at 0", key(0, 0, 0, 0), 0, false},
      {"zero key at 1", key(0, 0, 0, 0), 1, true},
      {"negative percent", key(0, 0, 0, 0), -1, false},
      {"above 100", key(0xff, 0xff, 0xff, 0xff), 250, true},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(wallet::in_swarm(r.key, r.percent), r.in);
  }
}

}  // namespace
}  // namespace velmora::test
