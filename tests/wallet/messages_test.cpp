// The helper's commands acting on peers, the messages the session sends,
// the peer table's ids, and how writes are batched.
#include <limits>

#include "tests/wallet/wallet_fixture.hpp"

namespace velmora::test {
namespace {

using strings = std::vector<std::string>;

// Records what the session asked of it; network thread only.
class fake_peer : public wallet::bt_peer {
 public:
  // A start value that neither priority command in these tests produces, so an unchanged priority
  // shows up as 5.
  fake_peer() { unchoke_priority = 5; }
  void send_extended(std::string const& name, std::span<char const> message) override {
    calls.push_back("send_extended(" + name + "," + std::string(message.begin(), message.end()) +
                    ")");
  }
  void choke() override { calls.push_back("choke"); }
  void ban() override { calls.push_back("ban"); }
  // Recorded like the other calls, so that an unwanted disconnect makes the comparison of the
  // whole call list fail.
  void disconnect(lt::error_code const& e) override {
    calls.push_back("disconnect(" + e.message() + ")");
  }
  strings calls;
};

json hex(char const* h) { return {{"hex", h}}; }
// A peer id as an object key, where the hex form cannot be used because keys must be strings. It
// is the same four bytes, lowest first: id 0 is four zero bytes.
json id_key(std::uint8_t id) { return std::string{static_cast<char>(id), 0, 0, 0}; }

// Each register_extensions message adds to the names and raises its own "running" alert, so two
// alerts mean both were handled.
TEST_F(wallet_test, register_extensions_appends_sorts_bytewise_and_reports_the_helper) {
  start({{"register", nullptr},
         {"send",
          {{{"method", "register_extensions"},
            {"msgs", {"b", "a"}},
            {"version", "v1"},
            {"webui_port", 70000},
            {"2c_atom", 1}},
           {{"method", "register_extensions"},
            {"msgs", json::array({"z", hex("ff"), "a", 7})},
            {"version", "v2"}}}}});
  ASSERT_TRUE(wait_registered(2));
  auto const all = alerts_.all();
  ASSERT_EQ(alerts_.briefs(), (strings{"running(v1)", "running(v2)"}));
  EXPECT_EQ(all[0].webui_port, 4464);  // 70000's low 16 bits
  // The second message has no port, and the first one's is not carried over.
  EXPECT_EQ(all[1].webui_port, 0);
  // Duplicates are kept, and the 7, not being a string, becomes the empty name. Bytes compare as
  // unsigned, which puts ff last.
  EXPECT_EQ(on_io<strings>([&] { return session_->extension_names(); }),
            (strings{"", "a", "a", "b", "z", "\xff"}));
  EXPECT_EQ(on_io<std::string>([&] { return session_->helper_version(); }), "v2");
  run_on_io([&] { session_->stop(); });
  // Names belong to the helper that registered them, so a stop clears them.
  EXPECT_TRUE(on_io<strings>([&] { return session_->extension_names(); }).empty());
}

TEST_F(wallet_test, commands_act_on_the_peer_they_name) {
  // On "sent_unchoke" for peer 0 the helper answers with these commands; the
  // last one tells the test that all have been handled.
  json const commands = json::array({
      {{"method", "set_unchoke_priority"}, {"peer_id", "$peer_id"}},
      {{"method", "set_unchoke_priority"}, {"peer_id", hex("01000000")}, {"priority", -1}},
      {{"method", "send_extended"}, {"peer_id", "$peer_id"}, {"msg_id", "x"}, {"msg", "body"}},
      {{"method", "send_extended"}, {"peer_id", "$peer_id"}, {"msg_id", "x"}, {"msg", ""}},
      {{"method", "send_extended"}, {"peer_id", "$peer_id"}, {"msg", "body"}},
      {{"method", "ban_peer"}, {"peer_id", hex("000000")}},
      {{"method", "ban_peer"}, {"peer_id", hex("0000000000")}},
      {{"method", "ban_peer"}, {"peer_id", hex("02000000")}},  // gone
      {{"method", "ban_peer"}, {"peer_id", hex("07000000")}},  // never added
      {{"method", "ban_peer"}, {"peer_id", "$peer_id"}},
      {{"method", "choke_all"}},
      {{"method", "register_extensions"}, {"version", "done"}},
  });
  start({{"reply", {{"sent_unchoke", commands}}}});
  ASSERT_TRUE(wait_registered(1));

  auto a = std::make_shared<fake_peer>();
  auto b = std::make_shared<fake_peer>();
  // Everything is set up in one handler on the network thread, so the helper's answer cannot be
  // handled before all three peers are added and the third is released.
  run_on_io([&] {
    EXPECT_EQ(session_->add_peer(a), 0u);
    EXPECT_EQ(session_->add_peer(b), 1u);
    auto gone = std::make_shared<fake_peer>();
    EXPECT_EQ(session_->add_peer(gone), 2u);
    gone.reset();
    session_->sent_unchoke(0);
  });
  ASSERT_TRUE(wait_registered(2));
  run_on_io([&] {
    // The full list also proves what was ignored: an empty message, a missing msg_id, and ids of
    // three or five bytes. The ban does not take the peer out of the table, so choke_all still
    // reaches it.
    EXPECT_EQ(a->calls, (strings{"send_extended(x,body)", "ban", "choke"}));
    EXPECT_EQ(b->calls, strings{"choke"});
    // A command without a priority gives 2^63 - 1. The explicit -1 for the other peer wraps to the
    // largest unsigned value, 2^64 - 1.
    EXPECT_EQ(a->unchoke_priority, 9223372036854775807u);
    EXPECT_EQ(b->unchoke_priority, std::numeric_limits<std::uint64_t>::max());
  });
}

TEST_F(wallet_test, senders_write_their_fields_and_ids_are_not_reused) {
  start(json::object());
  ASSERT_TRUE(wait_registered(1));
  auto a = std::make_shared<fake_peer>();
  run_on_io([&] {
    // Adding a peer is what sends "on_extension_handshake"; there is no separate call for it.
    auto const id = session_->add_peer(a);
    session_->on_extended(id, "x", std::string_view("hi"));
    session_->sent_unchoke(id);
    // More than 32 bits hold, so a narrowed field would be noticed.
    session_->sent_interested(id, 1234567890123);
    session_->sent_piece(id, 16384, 1024);
    session_->sent_piece(99, 1, 1);  // not in the table
    session_->peer_not_interested(id);
    wallet::session::contribution const one[] = {{id, 100}};
    // The 5 goes out as "remaining" inside each contributor's entry. In the next call there are no
    // contributors, so its 2 appears nowhere in the message.
    session_->on_piece_pass(32768, 5, one);
    session_->on_piece_pass(1, 2, {});
    session_->on_peer_disconnected(id);
    session_->sent_unchoke(id);  // gone from the table
    // The same object gets a fresh id after its disconnect, so a late command for the old id
    // cannot hit the new entry.
    EXPECT_EQ(session_->add_peer(a), id + 1);
  });
  json const p0 = hex("00000000");
  json const expected = json::array({
      {{"method", "on_extension_handshake"}, {"peer_id", p0}},
      {{"method", "on_extended"}, {"peer_id", p0}, {"msg_id", "x"}, {"msg", "hi"}},
      {{"method", "sent_unchoke"}, {"peer_id", p0}},
      {{"method", "sent_interested"}, {"peer_id", p0}, {"remaining", 1234567890123}},
      {{"method", "sent_piece"}, {"peer_id", p0}, {"piece_length", 16384}, {"length", 1024}},
      {{"method", "peer_not_interested"}, {"peer_id", p0}},
      {{"method", "on_piece_pass"},
       {"length", 32768},
       {"peers", {{id_key(0), {{"downloaded", 100}, {"remaining", 5}}}}}},
      {{"method", "on_piece_pass"}, {"length", 1}, {"peers", json::object()}},
      {{"method", "on_peer_disconnected"}, {"peer_id", p0}},
      {{"method", "on_extension_handshake"}, {"peer_id", hex("01000000")}},
  });
  // The 2 stands for the messages that open a connection, "supported_hooks" and "unchoke_slots";
  // the comparison below skips them.
  ASSERT_TRUE(wait_log([&] { return received().size() >= 2 + expected.size(); }));
  auto const got = received();
  EXPECT_EQ(json(std::vector<json>(got.begin() + 2, got.end())), expected);
}

// Frames queued while a write is in progress go out together in the next
// write, in order; one too long to frame is dropped, the next intact.
TEST_F(wallet_test, queued_frames_share_one_write_and_an_oversize_one_is_dropped) {
  start(json::object());
  ASSERT_TRUE(wait_registered(1));
  // The opening messages have to be out first; otherwise the frames below could join their write
  // and upset the count.
  ASSERT_TRUE(wait_log([&] { return received().size() >= 2; }));
  auto a = std::make_shared<fake_peer>();
  std::uint64_t before = 0;
  // The first write cannot complete until this handler returns, so every frame after the first is
  // certain to be queued.
  run_on_io([&] {
    before = session_->write_count();
    auto const id = session_->add_peer(a);  // starts a write
    session_->sent_unchoke(id);
    // A frame's length field has 16 bits, so 70000 bytes cannot fit, while the 60000 of the next
    // message can.
    session_->on_extended(id, "big", std::string(70000, 'x'));
    session_->on_extended(id, "fits", std::string(60000, 'y'));
    session_->peer_not_interested(id);
    // A write is counted when it starts, and only the one for the handshake has started here.
    EXPECT_EQ(session_->write_count(), before + 1);
  });
  ASSERT_TRUE(wait_log([&] { return received().size() >= 6; }));
  // One more write carried all three remaining frames.
  EXPECT_EQ(on_io<std::uint64_t>([&] { return session_->write_count(); }), before + 2);
  auto const got = received();
  // Two opening messages, the handshake and three queued frames; the oversize one left no trace.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2]["method"], "on_extension_handshake");
  EXPECT_EQ(got[3]["method"], "sent_unchoke");
  EXPECT_EQ(got[4]["msg_id"], "fits");
  EXPECT_EQ(got[4]["msg"], std::string(60000, 'y'));
  EXPECT_EQ(got[5]["method"], "peer_not_interested");
}

}  // namespace
}  // namespace velmora::test
