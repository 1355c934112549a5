// The wallet extension between engines on loopback: the handshake, the
// helpers' messages between wallet peers, and the accounting of every
// payload byte, wallet or not.
#include "tests/wallet/swarm_fixture.hpp"

namespace velmora::test {
namespace {

constexpr std::int64_t two_mib = 2 * 1024 * 1024;
constexpr std::int64_t swarm_piece = 16 * 1024;

TEST_F(wallet_swarm_test, wallet_peers_exchange_messages_and_every_byte_is_accounted) {
  // A's helper gives every wallet peer a priority and greets it.
  json const greet =
      json::array({{{"method", "set_unchoke_priority"}, {"peer_id", "$peer_id"}, {"priority", 5}},
                   {{"method", "send_extended"},
                    {"peer_id", "$peer_id"},
                    {"msg_id", "vl_pay"},
                    {"msg", "hello from A"}}});
  script("A", {{"register", two_names("A-1")}, {"reply", {{"on_extension_handshake", greet}}}});
  script("B", {{"register", two_names("B-1")}});
  auto& a = node("A", 2);
  auto& b = node("B", 3);
  auto& c = node("C", 4);  // no wallet
  ASSERT_TRUE(registered(a));
  ASSERT_TRUE(registered(b));

  auto const t = torrent(two_mib, 1);
  auto const ha = add(a, t, true);
  ASSERT_TRUE(seeding(ha));
  auto const hb = add(b, t, false);
  hb.connect_peer(a.endpoint());
  ASSERT_TRUE(seeding(hb)) << "B did not finish the download from A";

  // Each side registered the other once; A's greeting reached B's helper.
  ASSERT_TRUE(wait_log([&] { return !b.helper->received("on_extended").empty(); }));
  auto const b_sees_a = b.helper->received("on_extension_handshake");
  ASSERT_EQ(b_sees_a.size(), 1u);
  EXPECT_EQ(a.helper->received("on_extension_handshake").size(), 1u);
  auto const greeting = b.helper->received("on_extended");
  ASSERT_EQ(greeting.size(), 1u);
  EXPECT_EQ(greeting[0]["peer_id"], b_sees_a[0]["peer_id"]);
  EXPECT_EQ(greeting[0]["msg_id"], "vl_pay");
  EXPECT_EQ(greeting[0]["msg"], "hello from A");

  // What A sent, what B's passed pieces carry and what B counted agree.
  ASSERT_TRUE(wait_log([&] { return sum(a.helper->received("sent_piece"), "length") >= two_mib; }));
  ASSERT_TRUE(wait_log([&] {
    return b.helper->received("on_piece_pass").size() >=
           static_cast<std::size_t>(two_mib / swarm_piece);
  }));
  auto const sent = a.helper->received("sent_piece");
  EXPECT_EQ(sum(sent, "length"), two_mib);
  for (auto const& m : sent) EXPECT_EQ(m["piece_length"], swarm_piece);
  auto const passed = b.helper->received("on_piece_pass");
  ASSERT_EQ(passed.size(), static_cast<std::size_t>(two_mib / swarm_piece));
  std::int64_t downloaded = 0;
  std::int64_t least_remaining = two_mib;
  for (auto const& m : passed) {
    EXPECT_EQ(m["length"], swarm_piece);
    ASSERT_EQ(m["peers"].size(), 1u) << m.dump();
    for (auto const& [id, entry] : m["peers"].items()) {
      downloaded += entry["downloaded"].get<std::int64_t>();
      least_remaining = std::min(least_remaining, entry["remaining"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(downloaded, two_mib);
  EXPECT_EQ(least_remaining, 0);

  auto const at_b = b.stats(hb);
  EXPECT_TRUE(at_b.found);
  EXPECT_FALSE(at_b.failed);
  EXPECT_EQ(at_b.version, "B-1");
  EXPECT_EQ(at_b.wallet_download, static_cast<std::uint64_t>(two_mib));
  EXPECT_EQ(at_b.non_wallet_download, 0u);
  EXPECT_EQ(at_b.wallet_upload, 0u);
  auto const at_a = a.stats(ha);
  // Counted once the helper had given B a priority: its answer to B's
  // registration may come after the first blocks went out.
  EXPECT_GT(at_a.wallet_upload, static_cast<std::uint64_t>(two_mib / 2));
  EXPECT_LE(at_a.wallet_upload, static_cast<std::uint64_t>(two_mib));
  EXPECT_EQ(at_a.wallet_upload % swarm_piece, 0u);
  EXPECT_EQ(at_a.wallet_download, 0u);

  // From C, without the wallet: pieces pass with no wallet peers, and the
  // bytes count as non-wallet.
  auto const before = b.helper->size();
  auto const u = torrent(two_mib, 2);
  ASSERT_TRUE(seeding(add(c, u, true)));
  auto const hu = add(b, u, false);
  hu.connect_peer(c.endpoint());
  ASSERT_TRUE(seeding(hu)) << "B did not finish the download from C";
  ASSERT_TRUE(wait_log([&] {
    return b.helper->received("on_piece_pass", before).size() >=
           static_cast<std::size_t>(two_mib / swarm_piece);
  }));
  for (auto const& m : b.helper->received("on_piece_pass", before))
    EXPECT_TRUE(m["peers"].empty()) << m.dump();
  EXPECT_EQ(b.helper->received("on_extension_handshake").size(), 1u);
  auto const from_c = b.stats(hu);
  EXPECT_TRUE(from_c.found);
  EXPECT_EQ(from_c.wallet_download, 0u);
  EXPECT_EQ(from_c.non_wallet_download, static_cast<std::uint64_t>(two_mib));
}

}  // namespace
}  // namespace velmora::test
