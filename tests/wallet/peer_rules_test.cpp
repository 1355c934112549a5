// Which peers count as wallet peers, and what the helper's commands do to
// them, driven by a scripted raw peer against engines with the plugin.
#include <fstream>
#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include "tests/support/raw_peer.hpp"
#include "tests/support/wallet_standin/hex_bytes.hpp"
#include "tests/wallet/swarm_fixture.hpp"

namespace velmora::test {
namespace {

constexpr std::int64_t piece = 16 * 1024;

std::string file_bytes(made_torrent const& t) {
  std::ifstream in(t.file_path(0), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string have_all(int pieces) {
  std::string bits(static_cast<std::size_t>((pieces + 7) / 8), '\0');
  for (int i = 0; i < pieces; ++i) bits[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  return bits;
}

// Answers the engine's requests from content until it is no longer
// interested or closes. Returns the payload bytes sent.
//
// With `nudge`, every second in which the engine sends nothing brings
// another unchoke, which makes the engine look for blocks to ask for again.
// A piece that failed its hash check is given back to the engine's picker
// only once the disk has forgotten its bytes; when that happens after the
// other pieces were served, libtorrent 2.0.8 asks a lone peer for it only on
// such an event (a real peer sends haves all the time).
std::int64_t serve(raw_peer& p, std::string const& content, bool nudge = false) {
  std::int64_t sent = 0;
  bool done = false;
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && !p.closed() && std::chrono::steady_clock::now() < until) {
    if (nudge && !p.readable(std::chrono::seconds(1))) {
      p.send_message(1);  // unchoke, again
      continue;
    }
    auto const m = p.read_message();
    if (!m) continue;  // closed, or the time-out ends the loop
    if (m->id == 6 && m->payload.size() == 12) {
      auto const index = raw_peer::read_u32(m->payload, 0);
      auto const begin = raw_peer::read_u32(m->payload, 4);
      auto const length = raw_peer::read_u32(m->payload, 8);
      std::string const block = content.substr(index * piece + begin, length);
      p.send_message(7, raw_peer::u32(index) + raw_peer::u32(begin) + block);
      sent += static_cast<std::int64_t>(block.size());
    }
    done = m->id == 3;  // not interested: it has everything
  }
  // Done, the engine loses interest or, now a seed itself, hangs up.
  EXPECT_TRUE(done || p.closed()) << "the engine stayed interested";
  return sent;
}

// A downloader with the wallet; the raw peer on 127.0.0.4 seeds a torrent to
// it with a crafted "m". Only an id from 1 to 255 for every name makes a
// wallet peer; any other peer's bytes count as non-wallet.
TEST_F(wallet_swarm_test, the_peers_m_decides_who_is_a_wallet_peer) {
  script("B", {{"register", two_names("B-1")}});
  auto& b = node("B", 3);
  ASSERT_TRUE(registered(b));

  struct row {
    char const* name;
    json m;
    bool wallet;
  };
  row const rows[] = {
      {"both names", {{"vl_pay", 1}, {"vl_tok", 2}}, true},
      {"a name missing", {{"vl_pay", 1}}, false},
      {"id 0", {{"vl_pay", 1}, {"vl_tok", 0}}, false},
      {"id 300", {{"vl_pay", 1}, {"vl_tok", 300}}, false},
      {"id -1", {{"vl_pay", 1}, {"vl_tok", -1}}, false},
      {"id a string", {{"vl_pay", 1}, {"vl_tok", "2"}}, false},
  };
  std::uint32_t seed = 10;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const t = torrent(4 * piece, ++seed);
    std::string const content = file_bytes(t);
    auto const h = add(b, t, false);
    ASSERT_TRUE(downloading(h));
    auto const from = b.helper->size();

    lt::entry m(lt::entry::dictionary_t);
    for (auto const& [k, v] : r.m.items())
      m[k] = v.is_string() ? lt::entry(v.get<std::string>()) : lt::entry(v.get<std::int64_t>());
    lt::entry hs(lt::entry::dictionary_t);
    hs["m"] = m;
    std::string handshake;
    lt::bencode(std::back_inserter(handshake), hs);

    raw_peer p("127.0.0.4", b.endpoint());
    p.send_handshake(t.key());
    ASSERT_TRUE(p.read_handshake());
    // Have everything, and the engine's interest comes before our extension
    // handshake: it is reported once the peer registers.
    p.send_message(5, have_all(4));
    ASSERT_TRUE(p.read_until([](auto const& msg) { return msg.id == 2; }));
    ASSERT_TRUE(p.has_their_handshake());
    p.send_extended(0, handshake);
    p.send_message(1);  // unchoke
    auto const sent = serve(p, content);
    ASSERT_TRUE(seeding(h));

    auto const st = b.stats(h);
    EXPECT_TRUE(st.found);
    auto const handshakes = b.helper->received("on_extension_handshake", from);
    if (r.wallet) {
      EXPECT_EQ(sent, 4 * piece);
      EXPECT_EQ(st.wallet_download, static_cast<std::uint64_t>(4 * piece));
      EXPECT_EQ(st.non_wallet_download, 0u);
      ASSERT_TRUE(wait_log([&] { return b.helper->received("on_piece_pass", from).size() >= 4; }));
      ASSERT_EQ(handshakes.size(), 1u);
      auto const interested = b.helper->received("sent_interested", from);
      ASSERT_EQ(interested.size(), 1u);
      EXPECT_EQ(interested[0]["peer_id"], handshakes[0]["peer_id"]);
      EXPECT_EQ(interested[0]["remaining"], 4 * piece);
      std::int64_t reported = 0;
      for (auto const& pass : b.helper->received("on_piece_pass", from))
        for (auto const& [id, e] : pass["peers"].items())
          reported += e["downloaded"].get<std::int64_t>();
      EXPECT_EQ(reported, 4 * piece);
      EXPECT_EQ(b.helper->received("on_piece_pass", from).size(), 4u);
    } else {
      EXPECT_EQ(st.wallet_download, 0u);
      EXPECT_EQ(st.non_wallet_download, static_cast<std::uint64_t>(4 * piece));
      EXPECT_TRUE(handshakes.empty());
      EXPECT_TRUE(b.helper->received("sent_interested", from).empty());
    }
  }
}

// An extended message under the wallet's id that arrives in three parts is
// handed to the helper once, whole.
TEST_F(wallet_swarm_test, a_fragmented_extended_message_is_reported_once) {
  script("B", {{"register", two_names("B-1")}});
  auto& b = node("B", 3);
  ASSERT_TRUE(registered(b));
  auto const t = torrent(4 * piece, 30);
  ASSERT_TRUE(downloading(add(b, t, false)));

  raw_peer p("127.0.0.4", b.endpoint());
  p.send_handshake(t.key());
  ASSERT_TRUE(p.read_handshake());
  ASSERT_TRUE(p.read_until([&](auto const&) { return p.has_their_handshake(); }));
  int const pay = p.their_id("vl_pay");
  int const tok = p.their_id("vl_tok");
  // The names follow the engine's own ids, in sorted order.
  int engine_max = 0;
  for (auto const& [name, id] : p.their_ids())
    if (name != "vl_pay" && name != "vl_tok") engine_max = std::max(engine_max, id);
  EXPECT_GT(engine_max, 0);
  EXPECT_EQ(pay, engine_max + 1);
  EXPECT_EQ(tok, engine_max + 2);

  p.send_extended(0, "d1:md6:vl_payi7e6:vl_toki9eee");
  ASSERT_TRUE(wait_log([&] { return !b.helper->received("on_extension_handshake").empty(); }));
  std::string const body(3000, 'q');
  std::string const whole = raw_peer::extended(static_cast<std::uint8_t>(tok), body + "!");
  p.send_raw(whole.substr(0, 3));
  p.send_raw(whole.substr(3, 1500));
  p.send_raw(whole.substr(1503));
  p.send_extended(static_cast<std::uint8_t>(pay), "last");
  ASSERT_TRUE(wait_log([&] { return b.helper->received("on_extended").size() >= 2; }));
  auto const got = b.helper->received("on_extended");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["msg_id"], "vl_tok");
  EXPECT_EQ(got[0]["msg"], body + "!");
  EXPECT_EQ(got[1]["msg_id"], "vl_pay");
  EXPECT_EQ(got[1]["msg"], "last");
}

// The bytes of a piece that fails its hash check are forgotten and the
// failure is not reported: the piece is reported when it passes, with only
// the peer that then sent it. The engine bans the sole sender of a failed
// piece (and closes its connection), so the good data comes from another
// address.
//
// Two faults of libtorrent 2.0.8 are kept out of the way, as neither is the
// wallet's:
// - The node keeps one connection per address, as the program does. With
//   several allowed, the engine forgets the banned sender's entry when its
//   connection closes, while the smart-ban plugin still holds a pointer to it
//   from the failure: once the good peer's entry reuses that memory, the
//   piece passing bans the good peer.
// - The node writes through the plain file back-end. The memory-mapped one
//   may defer clearing a failed piece whose block is still being written, and
//   then now and then never gives the piece back to be downloaded again (a
//   dead-lock fixed in later libtorrent releases).
TEST_F(wallet_swarm_test, a_piece_failing_its_hash_check_is_not_reported) {
  script("B", {{"register", two_names("B-1")}});
  lt::settings_pack one_per_address;
  one_per_address.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
  auto& b = node("B", 3, std::move(one_per_address), lt::posix_disk_io_constructor);
  ASSERT_TRUE(registered(b));
  auto const t = torrent(4 * piece, 60);
  std::string const content = file_bytes(t);
  std::string corrupted = content;
  corrupted[100] = static_cast<char>(corrupted[100] ^ 0x55);  // in piece 0
  auto const h = add(b, t, false);
  ASSERT_TRUE(downloading(h));
  auto const from = b.helper->size();

  // Has `pieces`, registers as a wallet peer once the engine is interested,
  // and unchokes it.
  auto const offer = [&](raw_peer& p, std::string const& pieces) {
    p.send_handshake(t.key());
    if (!p.read_handshake()) return false;
    p.send_message(5, pieces);
    if (!p.read_until([](auto const& m) { return m.id == 2; })) return false;
    p.send_extended(0, "d1:md6:vl_payi1e6:vl_toki2eee");
    p.send_message(1);
    return true;
  };

  raw_peer bad("127.0.0.4", b.endpoint());
  ASSERT_TRUE(offer(bad, std::string(1, '\x80')));  // piece 0 only
  EXPECT_EQ(serve(bad, corrupted), piece);
  EXPECT_TRUE(bad.closed()) << "the sender of the failed piece was not dropped";
  ASSERT_TRUE(
      wait_for_status(h, [](lt::torrent_status const& s) { return s.total_failed_bytes > 0; }));
  EXPECT_EQ(h.status().num_pieces, 0);

  raw_peer good("127.0.0.5", b.endpoint());
  ASSERT_TRUE(offer(good, have_all(4)));
  EXPECT_EQ(serve(good, content, true), 4 * piece);
  ASSERT_TRUE(seeding(h));
  ASSERT_TRUE(wait_log([&] { return b.helper->received("on_piece_pass", from).size() >= 4; }));

  auto const handshakes = b.helper->received("on_extension_handshake", from);
  ASSERT_EQ(handshakes.size(), 2u);
  auto const id_of = [](json const& peer_id) {
    return peer_id.is_object() ? from_hex(peer_id["hex"].get<std::string>())
                               : peer_id.get<std::string>();
  };
  std::string const good_id = id_of(handshakes[1]["peer_id"]);
  ASSERT_NE(good_id, id_of(handshakes[0]["peer_id"]));
  auto const passes = b.helper->received("on_piece_pass", from);
  ASSERT_EQ(passes.size(), 4u);  // the failure itself is not one of them
  for (auto const& pass : passes) {
    ASSERT_EQ(pass["peers"].size(), 1u) << pass.dump();
    ASSERT_TRUE(pass["peers"].contains(good_id)) << pass.dump();
    EXPECT_EQ(pass["peers"][good_id]["downloaded"], piece) << pass.dump();
  }
  // Every byte from a registered peer counts as wallet download, the
  // corrupted block included.
  auto const st = b.stats(h);
  EXPECT_EQ(st.wallet_download, static_cast<std::uint64_t>(5 * piece));
  EXPECT_EQ(st.non_wallet_download, 0u);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// Connects a raw wallet peer to the seed and waits for the seed's answer.
std::unique_ptr<raw_peer> wallet_downloader(swarm_node& seed, made_torrent const& t,
                                            std::string const& ip = "127.0.0.4") {
  auto p = std::make_unique<raw_peer>(ip, seed.endpoint());
  p->send_handshake(t.key());
  if (!p->read_handshake()) return nullptr;
  p->send_extended(0, "d1:md6:vl_payi1e6:vl_toki2eee");
  return p;
}

// A seed with the wallet on 127.0.0.2 and raw wallet peers downloading.
class wallet_seed_test : public wallet_swarm_test {
 protected:
  swarm_node& wallet_seed(json const& helper_script, made_torrent const& t) {
    script("A", helper_script);
    auto& a = node("A", 2);
    EXPECT_TRUE(registered(a));
    EXPECT_TRUE(seeding(add(a, t, true)));
    return a;
  }
  // A raw wallet peer from ip, once the seed's helper has heard of it as
  // its n-th registered peer.
  std::unique_ptr<raw_peer> registered_peer(swarm_node& a, made_torrent const& t, std::size_t n,
                                            std::string const& ip = "127.0.0.4") {
    auto p = wallet_downloader(a, t, ip);
    bool const heard =
        p && wait_log([&] { return a.helper->received("on_extension_handshake").size() >= n; });
    EXPECT_TRUE(heard) << "peer " << n << " from " << ip << " did not register";
    return heard ? std::move(p) : nullptr;
  }
};

// The helper chokes every peer, and bans one: the banned address's open
// connection stays, its next one is closed, another address is welcome.
TEST_F(wallet_seed_test, the_helper_chokes_all_and_bans_a_peer) {
  json const on_unchoke = json::array({{{"method", "choke_all"}}});
  json const on_handshake = json::array({{{"method", "ban_peer"}, {"peer_id", "$peer_id"}}});
  auto const t = torrent(4 * piece, 40);
  auto& a = wallet_seed(
      {{"register", two_names("A-1")},
       {"reply", {{"sent_unchoke", on_unchoke}, {"on_extension_handshake", on_handshake}}}},
      t);
  auto first = registered_peer(a, t, 1);
  ASSERT_TRUE(first);
  first->send_message(2);  // interested
  ASSERT_TRUE(first->read_until([](auto const& m) { return m.id == 1; })) << "no unchoke";
  ASSERT_TRUE(first->read_until([](auto const& m) { return m.id == 0; }))
      << "choke_all did not choke";

  auto again = std::make_unique<raw_peer>("127.0.0.4", a.endpoint());
  again->send_handshake(t.key());
  EXPECT_TRUE(again->wait_closed()) << "the banned address was let in again";

  auto other = registered_peer(a, t, 2, "127.0.0.5");
  ASSERT_TRUE(other) << "another address was refused";
  first->send_message(3);  // not interested: the first connection is still open
  ASSERT_TRUE(wait_log([&] { return !a.helper->received("peer_not_interested").empty(); }));
  EXPECT_FALSE(first->closed());
}

// A new helper gets a clean peer table: the registered peers are
// disconnected ("torrent is not ready to accept peers") and register again
// when they come back.
TEST_F(wallet_seed_test, a_relaunched_helper_sees_its_peers_register_again) {
  auto const t = torrent(4 * piece, 50);
  auto& a = wallet_seed(json::array({{{"register", two_names("A-1")},
                                      {"exit", {{"code", 0}, {"on", "peer_not_interested"}}}},
                                     {{"register", two_names("A-2")}}}),
                        t);
  auto first = registered_peer(a, t, 1);
  ASSERT_TRUE(first);
  first->send_message(3);  // the helper exits on hearing of it
  ASSERT_TRUE(registered(a, 2)) << "the helper was not launched again";
  EXPECT_TRUE(first->wait_closed()) << "the registered peer was not disconnected";

  auto second = registered_peer(a, t, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(a.helper->events("start").size(), 2u);
}

}  // namespace
}  // namespace velmora::test
