// What the helper sends that breaks the framing or the protocol ends the
// connection; an unknown method does not.
#include <libtorrent/bdecode.hpp>

#include "tests/support/wallet_standin/hex_bytes.hpp"
#include "tests/wallet/wallet_fixture.hpp"
#include "wallet/wallet_frame.hpp"

namespace velmora::test {
namespace {

using strings = std::vector<std::string>;

// A frame with the given payload, as hex.
std::string frame_hex(std::string_view payload) {
  std::string const header{static_cast<char>(payload.size() & 0xff),
                           static_cast<char>(payload.size() >> 8)};
  return to_hex(header) + to_hex(payload);
}

enum class loss { decode_error, protocol, end_of_stream };

struct bad_input {
  char const* name;
  json send;         // the stand-in's "send" items
  char const* then;  // "" or "close_stay"
  loss expected;
};

class bad_frames : public wallet_test, public ::testing::WithParamInterface<bad_input> {};

// The connection is lost with the right error; the helper, alive or not, is
// supervised: it ends (by itself at its end of stream, or killed when it
// stays), and is relaunched once.
TEST_P(bad_frames, end_the_connection_and_the_helper_is_relaunched) {
  auto const& row = GetParam();
  json first = {{"register", nullptr}, {"send", row.send}};
  if (*row.then) first["then"] = row.then;
  start(json::array({first, json::object()}));
  ASSERT_TRUE(wait_registered(1)) << ::testing::PrintToString(alerts_.briefs())
                                  << read_text(log_path());

  auto const all = alerts_.all();
  ASSERT_EQ(all.size(), 5u) << ::testing::PrintToString(alerts_.briefs());
  EXPECT_EQ(all[0].kind, "lost");
  switch (row.expected) {
    case loss::decode_error:
      EXPECT_EQ(all[0].error.category(), lt::bdecode_category()) << all[0].error.message();
      break;
    case loss::protocol: EXPECT_FALSE(all[0].error) << all[0].error.message(); break;
    case loss::end_of_stream:
      EXPECT_EQ(all[0].error, boost::asio::error::eof) << all[0].error.message();
      break;
  }
  EXPECT_EQ(all[1].brief(), "status(true)");
  EXPECT_EQ(all[2].kind, "terminated");
  // One that stays alive after closing is killed.
  if (*row.then) {
    EXPECT_EQ(all[2].exit_code, SIGKILL);
  }
  EXPECT_EQ(alerts_.briefs(3), (strings{"status(false)", "running(standin-1)"}));
  EXPECT_EQ(events("start").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    wallet, bad_frames,
    ::testing::Values(
        bad_input{"empty_payload", {{{"raw_hex", "0000"}}}, "", loss::decode_error},
        bad_input{"undecodable", {{{"raw_hex", frame_hex("d6:metho")}}}, "", loss::decode_error},
        bad_input{"list", {{{"raw_hex", frame_hex("le")}}}, "", loss::protocol},
        bad_input{
            "integer_method", {{{"raw_hex", frame_hex("d6:methodi1ee")}}}, "", loss::protocol},
        bad_input{"no_method", {{{"version", "1"}}}, "", loss::protocol},
        bad_input{"truncated_payload",
                  {{{"raw_hex", "0a00" + to_hex("d1")}}},
                  "close_stay",
                  loss::end_of_stream},
        bad_input{"short_header", {{{"raw_hex", "05"}}}, "close_stay", loss::end_of_stream}),
    [](auto const& tc) { return std::string(tc.param.name); });

TEST_F(wallet_test, unknown_methods_are_ignored_and_the_connection_stays) {
  start({{"register", nullptr},
         {"send",
          {{{"method", "no_such_method"}},
           {{"method", "choke_all_x"}},
           {{"method", "choke_al"}},
           {{"method", "register_extensions"}, {"version", "still here"}}}}});
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(alerts_.briefs(), strings{"running(still here)"});
}

TEST(wallet_frame, encodes_little_endian_lengths_and_refuses_what_does_not_fit) {
  lt::entry m(lt::entry::dictionary_t);
  m["method"] = "x";
  m["msg"] = std::string(300, 'a');
  auto const frame = wallet::encode_frame(m);
  ASSERT_TRUE(frame);
  std::size_t const length = frame->size() - 2;
  EXPECT_EQ(static_cast<std::uint8_t>((*frame)[0]), length & 0xff);
  EXPECT_EQ(static_cast<std::uint8_t>((*frame)[1]), length >> 8);
  EXPECT_EQ(wallet::frame_length(std::span<char const, 2>(frame->data(), 2)), length);

  // The largest payload fits exactly; one byte more does not.
  std::size_t const overhead = length - 300;
  // The string's length prefix grows by two digits from 300 to 6xxxx.
  m["msg"] = std::string(65535 - overhead - 2, 'a');
  auto const largest = wallet::encode_frame(m);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 65537u);
  m["msg"] = std::string(65535 - overhead - 1, 'a');
  EXPECT_FALSE(wallet::encode_frame(m));
}

}  // namespace
}  // namespace velmora::test
