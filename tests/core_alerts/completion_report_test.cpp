// The body of the "helper_completed" report, key by key, and how the
// download timings are taken from finished pieces.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/base/version.hpp"
#include "app/session/completion_report.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora::test {
namespace {

// Feeds completion_report hand-filled facts and compares the JSON it returns with a literal one,
// then drives torrent_timing with made-up statuses. The expected "sw" is worked out here a second
// time, straight from OpenSSL: SHA-1 over the raw hash bytes followed by a fixed text, with the
// first digest byte printed as two hex digits. The timing tests call on_piece in download order,
// because a mark keeps the active time of the first piece that reaches it.
std::string expected_sw(lt::sha1_hash const& h) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string input(h.data(), h.size());
  input += "quibblefox!";
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", md[0]);
  return buf;
}

TEST(completion_report, every_member_from_its_source) {
  completion_facts f;
  f.info_hash = lt::sha1_hash(
      "\x10\x32\x54\x76\x98\xba\xdc\xfe\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x01\x02\x03");
  auto& st = f.status;
  st.added_time = 1700000000;
  st.completed_time = 1700000600;
  // 1 MiB up against 3 MiB down gives "rat" 1048576 * 1000 / 3145728 = 333, the fraction dropped.
  st.all_time_download = 3 * 1048576;
  st.all_time_upload = 1048576;
  // Ten seconds less than completed_time minus added_time, so "dt" 590 can only be the active
  // time.
  st.active_duration = std::chrono::seconds(590);
  st.num_seeds = 3;
  // Peers include the seeds, so the leechers reported are 10 - 3 = 7, and from the lists 100 - 40
  // = 60.
  st.num_peers = 10;
  st.list_seeds = 40;
  st.list_peers = 100;
  // One byte short of 6 MiB: "sz" 5 shows that a started MiB is dropped, not rounded up.
  f.total_size = 5 * 1048576 + 1048575;
  f.timing = torrent_timing{2, 5, 20, 80, 4, 6};
  f.wallet.version = "2.1.0";
  f.wallet.wallet_download = 2 * 1048576 + 5;
  f.wallet.non_wallet_download = 1048576;
  f.wallet.wallet_upload = 12345;
  f.wallet.found = true;
  // Bucket 3 is below the sample percentage 5, which turns "utkn" to 1.
  f.wallet_bucket = 3;
  f.wallet_sample_percent = 5;

  nlohmann::json const expected = {
      {"action", analytics_version_tag() + ".web_session.helper_completed.v8." +
                     std::to_string(version::build_number)},
      {"version", 8},
      {"hv", "2.1.0"},
      {"sw", expected_sw(f.info_hash)},
      {"utkn", 1},
      {"add", 1700000000},
      {"done", 1700000600},
      {"rat", 333},
      {"sz", 5},
      {"ur", 0},
      {"as", 0},
      {"ws", 0},
      {"ap", 0},
      {"wp", 0},
      {"ttfb", 2},
      {"tt_1pct", 5},
      {"tt_5pct", 20},
      {"tt_20pct", 80},
      {"s_conn_20pct", 4},
      {"l_conn_20pct", 6},
      {"dt", 590},
      {"sw_tk", true},
      {"s_conn_100pct", 3},
      {"l_conn_100pct", 7},
      {"s_lst_100pct", 40},
      {"l_lst_100pct", 60},
      {"hic", 0},
      {"hsr", 1},
      {"dh", 2},
      {"dl", 3},
      {"ul", 1048576},
      {"uh", 12345},
  };
  auto const body = completion_report(f);
  EXPECT_EQ(body.size(), expected.size());
  for (auto const& [key, value] : expected.items()) {
    // The body is const, and operator[] on a const json must not be given a missing key, so this
    // has to stop the test first.
    ASSERT_TRUE(body.contains(key)) << key;
    EXPECT_EQ(body[key], value) << key;
    // json compares numbers by value, so 5 equals 5.0; the type check also rejects a float or
    // unsigned number where a signed one is expected.
    EXPECT_EQ(body[key].type(), value.type()) << key;
  }
  EXPECT_EQ(analytics_version_tag().rfind("v3.", 0), 0u);
}

TEST(completion_report, zeros_without_download_metadata_timings_or_wallet) {
  completion_facts f;
  f.info_hash = lt::sha1_hash("abcdefghijklmnopqrst");
  f.status.all_time_upload = 5000;  // uploaded, nothing downloaded
  auto const body = completion_report(f);
  EXPECT_EQ(body["rat"], 0);
  EXPECT_EQ(body["sz"], 0);
  for (char const* k : {"ttfb", "tt_1pct", "tt_5pct", "tt_20pct", "s_conn_20pct", "l_conn_20pct",
                        "hsr", "dh", "dl", "uh"})
    EXPECT_EQ(body[k], 0) << k;
  EXPECT_EQ(body["sw_tk"], false);
  EXPECT_EQ(body["hv"], "");
  // -1 < -1 is false: no wallet bucket and no sample percentage.
  EXPECT_EQ(body["utkn"], 0);
  EXPECT_EQ(body["sw"], expected_sw(f.info_hash));
  EXPECT_EQ(body["sw"].get<std::string>().size(), 2u);
}

TEST(completion_report, salted_hash_byte_is_two_uppercase_digits) {
  for (int i = 0; i < 64; ++i) {
    lt::sha1_hash h;
    h[0] = static_cast<char>(i);
    auto const sw = salted_hash_byte(h);
    EXPECT_EQ(sw, expected_sw(h));
    EXPECT_EQ(sw.find_first_not_of("0123456789ABCDEF"), std::string::npos) << sw;
  }
}

lt::torrent_status at(int active, int ppm, int seeds = 0, int peers = 0) {
  lt::torrent_status st;
  st.active_duration = std::chrono::seconds(active);
  st.progress_ppm = ppm;
  st.num_seeds = seeds;
  st.num_peers = peers;
  return st;
}

TEST(torrent_timing, the_first_piece_past_a_mark_sets_it_once) {
  torrent_timing t;
  t.on_piece(at(3, 5000));
  EXPECT_EQ(t.first_piece, 3);
  EXPECT_EQ(t.pct1, 0);
  // Exactly 10000 ppm is 1 %, so a mark counts as reached when it is met, not only when it is
  // passed.
  t.on_piece(at(4, 10000));
  t.on_piece(at(6, 60000, 2, 5));
  t.on_piece(at(9, 250000, 3, 8));
  // Past every mark already: had it counted, there would be 9 seeds and 9 - 9 = 0 leechers instead
  // of 3 and 8 - 3 = 5.
  t.on_piece(at(12, 400000, 9, 9));
  EXPECT_EQ(t.first_piece, 3);
  EXPECT_EQ(t.pct1, 4);
  EXPECT_EQ(t.pct5, 6);
  EXPECT_EQ(t.pct20, 9);
  EXPECT_EQ(t.seeds_at_20pct, 3);
  EXPECT_EQ(t.leechers_at_20pct, 5);
  EXPECT_TRUE(t.complete());

  // A first piece that already brings the download past 20 %.
  torrent_timing big;
  big.on_piece(at(7, 250000, 1, 1));
  EXPECT_EQ(big.first_piece, 7);
  EXPECT_EQ(big.pct1, 7);
  EXPECT_EQ(big.pct5, 7);
  EXPECT_EQ(big.pct20, 7);
  EXPECT_EQ(big.leechers_at_20pct, 0);
}

}  // namespace
}  // namespace velmora::test
