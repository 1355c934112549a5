// The columns of the torrent list: status bits, status text, ratio, time
// left, availability, and the row shapes. Pinned as tables: these are the
// web UI's wire format, quirks included (a paused torrent gets only bit 8,
// checking of resume data counts as neither checking nor running).
#include <gtest/gtest.h>

#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/webui/torrent_rows.hpp"
#include "libtorrent-webui/src/webui/torrent_status_text.hpp"

namespace velmora::test {
namespace {

using lt::torrent_status;
namespace tf = lt::torrent_flags;

// Only state, flags, metadata and hash are set; every other field keeps its libtorrent default,
// and the tests below count on those defaults being zero or empty. The state is a plain int so
// that the tables can list bare numbers: 1 is checking files, 3 downloading, 5 seeding, 7 checking
// resume data.
torrent_status make(int state, lt::torrent_flags_t flags, bool metadata = true) {
  torrent_status st;
  st.state = static_cast<torrent_status::state_t>(state);
  st.flags = flags;
  st.has_metadata = metadata;
  // A v1 hash of exactly 20 bytes and not all zero, because rows show its hex form as the key and
  // also as the name when the name is empty.
  st.info_hashes =
      lt::info_hash_t(lt::sha1_hash("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23"
                                    "\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67"));
  return st;
}

TEST(list_rows, status_bits) {
  struct row {
    int state;
    lt::torrent_flags_t flags;
    bool metadata, error;
    std::uint32_t bits;
  };
  // Bit 16 follows the error argument alone and leaves the others as they are: a plain download is
  // 137, with an error 137 + 16 = 153. Pausing a torrent that checks files swaps bit 2 for bit 8,
  // so with auto_managed it gives 8 + 64 + 128 = 200. Without metadata bit 128 is missing, and
  // upload_mode changes nothing.
  row const rows[] = {
      {3, tf::paused | tf::auto_managed, true, true, 216},  // 8 + 16 + 64 + 128
      {3, {}, true, false, 137},                            // 1 + 8 + 128
      {1, {}, true, false, 130},                            // 2 + 128
      {0, {}, false, false, 2},
      {7, {}, true, false, 136},  // checking resume data: 8
      {7, tf::paused, false, false, 8},
      {2, {}, false, false, 9},
      {4, tf::auto_managed, true, false, 1 + 8 + 64 + 128},
      {5, {}, true, false, 137},
      {5, tf::paused, true, false, 136},
      {1, tf::paused | tf::auto_managed, true, false, 8 + 64 + 128},
      {6, {}, true, false, 136},
      {3, tf::upload_mode, true, false, 137},
      {3, {}, true, true, 153},
  };
  for (auto const& r : rows) {
    // The flags are a strong type that turns into a number only by an explicit cast, so the
    // failure message needs one.
    EXPECT_EQ(torrent_status_bits(make(r.state, r.flags, r.metadata), r.error), r.bits)
        << "state " << r.state << " flags " << static_cast<std::uint64_t>(r.flags);
  }
}

TEST(list_rows, status_text) {
  struct row {
    int state;
    lt::torrent_flags_t flags;
    int ppm;
    char const* error;
    char const* text;
  };
  // The rows pin the precedence: error text first, then upload mode, then checking, which even a
  // paused torrent in state 7 reports. After that auto_managed and paused decide together: both
  // mean queued, auto_managed alone gives the plain text, paused alone means stopped or finished,
  // and neither gives the "[F]" prefix. Percentages are cut, not rounded: 9999 ppm is 0.9999 % and
  // shows as 0.9.
  row const rows[] = {
      {3, {}, 0, "disk full", "Error: disk full"},
      {5, tf::upload_mode, 0, "", "Upload Mode"},
      {5, tf::upload_mode, 0, "x", "Error: x"},
      {0, {}, 0, "", "Checking"},
      {7, tf::paused, 0, "", "Checking"},
      {1, {}, 123456, "", "Checking (12.3%)"},
      {1, {}, 0, "", "Checking (0.0%)"},
      {1, {}, 1000000, "", "Checking (100.0%)"},
      {1, {}, 9999, "", "Checking (0.9%)"},
      {2, {}, 0, "", "Downloading metadata"},
      {3, tf::auto_managed | tf::paused, 0, "", "Queued"},
      {3, tf::auto_managed, 0, "", "Downloading"},
      {3, tf::paused, 0, "", "Stopped"},
      {3, {}, 0, "", "[F] Downloading"},
      {4, tf::auto_managed | tf::paused, 0, "", "Queued Seed"},
      {5, tf::auto_managed, 0, "", "Seeding"},
      {4, tf::paused, 0, "", "Finished"},
      {5, {}, 0, "", "[F] Seeding"},
      {6, {}, 0, "", "Allocating"},
      // "??" for any other state cannot be reached: the engine's state type
      // holds no other value.
  };
  // The error text is passed even when it is empty, and an empty one must count as no error.
  for (auto const& r : rows) {
    auto st = make(r.state, r.flags);
    st.progress_ppm = r.ppm;
    EXPECT_EQ(torrent_status_text(st, r.error), r.text) << r.text;
  }
  // Without an explicit text the engine's error counts.
  auto st = make(3, {});
  st.errc = lt::error_code(lt::errors::mismatching_file_size);
  EXPECT_EQ(torrent_status_text(st), "Error: mismatching file size");
  EXPECT_EQ(torrent_status_text(make(3, {})), "[F] Downloading");
}

TEST(list_rows, ratio_time_left_and_availability) {
  auto st = make(3, {});
  EXPECT_EQ(torrent_ratio_thousandths(st), 0.0f);
  st.all_time_download = 3;
  st.all_time_upload = 1;
  EXPECT_FLOAT_EQ(torrent_ratio_thousandths(st), 1000.0f / 3.0f);

  // 900 bytes are left: at rate 0 the answer is 0 instead of a division by zero, at 200 bytes per
  // second 4.5 seconds are cut to 4.
  st.total_wanted = 1000;
  st.total_wanted_done = 100;
  st.download_payload_rate = 0;
  EXPECT_EQ(torrent_eta(st), 0);
  st.download_payload_rate = 200;
  EXPECT_EQ(torrent_eta(st), 4);

  struct row {
    int full, fraction;
    std::int64_t value;
  };
  // Availability is fixed point with 65536 per full copy, the fraction in thousandths and cut: 999
  // * 65536 / 1000 = 65470.46 gives 65470. A copy count of -1 gives 0 whatever the fraction. 40000
  // copies exceed 32 bits, hence the LL.
  row const rows[] = {{-1, 500, 0},
                      {0, 0, 0},
                      {2, 500, 2 * 65536 + 32768},
                      {0, 999, 65470},
                      {40000, 1, 40000LL * 65536 + 65}};
  for (auto const& r : rows) {
    st.distributed_full_copies = r.full;
    st.distributed_fraction = r.fraction;
    EXPECT_EQ(torrent_availability(st), r.value) << r.full << " " << r.fraction;
  }
}

TEST(list_rows, torrent_row_has_30_columns_in_order) {
  auto st = make(3, tf::auto_managed);
  std::string const hash = torrent_key_hex(st.info_hashes);
  st.name = "";
  st.progress_ppm = 123456;
  st.all_time_download = 3000;
  st.all_time_upload = 1000;
  st.upload_payload_rate = 11;
  st.download_payload_rate = 50;
  st.total_wanted = 5000;
  st.total_wanted_done = 3000;
  st.num_peers = 7;
  st.num_seeds = 2;
  st.list_peers = 20;
  st.list_seeds = 5;
  st.distributed_full_copies = 1;
  st.distributed_fraction = 250;
  st.queue_position = lt::queue_position_t(4);
  st.added_time = 1700000000;
  st.completed_time = 0;
  st.save_path = "/data/dl";

  nlohmann::json rows = nlohmann::json::array();
  append_torrent_row(rows, st, "", 1);
  ASSERT_EQ(rows.size(), 1u);
  // Derived columns: 201 = 1 + 8 + 64 + 128, progress 123456 ppm becomes 123, time left 2000 / 50
  // = 40, peers without seeds 7 - 2 = 5 and 20 - 5 = 15, availability 65536 + 16384 = 81920. The
  // nested array repeats the ten columns before it, but with the status text in third place.
  auto const expected = nlohmann::json::parse(R"([")" + hash + R"(", 201, ")" + hash +
                                              R"(", 0, 123, 3000, 1000, 333.33334, 11, 50, 40, "",
      5, 15, 2, 5, 81920, 4, 2000, "", "", "", ")" +
                                              hash + R"(", 1700000000, 0, "",
      "/data/dl", 0, "", ["", "", "Downloading", ")" +
                                              hash + R"(", 1700000000, 0, "",
      "/data/dl", 0, ""]])");
  EXPECT_EQ(rows[0], expected);
  // The ratio is written with a fraction, in single precision.
  EXPECT_NE(rows.dump().find("333.33334,"), std::string::npos) << rows.dump();

  // List mode 0 with a paused, unmanaged torrent: the non-empty error text adds bit 16, and a
  // ratio of zero must still be written as 0.0, not as the integer 0.
  nlohmann::json zero = nlohmann::json::array();
  auto idle = make(3, tf::paused);
  idle.name = "named";
  append_torrent_row(zero, idle, "boom", 0);
  ASSERT_EQ(zero[0].size(), 29u);  // no nested column without the list mode
  EXPECT_EQ(zero[0][1], 8 + 16 + 128);
  EXPECT_EQ(zero[0][2], "named");
  EXPECT_NE(zero.dump().find(",0.0,"), std::string::npos) << zero.dump();
}

TEST(list_rows, dialog_row_has_6_columns) {
  auto st = make(3, tf::upload_mode);
  st.name = "wait";
  st.num_peers = 4;
  st.num_seeds = 1;
  st.list_peers = 9;
  st.list_seeds = 3;
  nlohmann::json rows = nlohmann::json::array();
  append_dialog_row(rows, st);
  // Seeds are taken out of the peer counts here too: 4 - 1 = 3 connected and 9 - 3 = 6 known,
  // followed by the seeds themselves, 1 and 3.
  EXPECT_EQ(rows[0], nlohmann::json::array({torrent_key_hex(st.info_hashes), "wait", 3, 6, 1, 3}));
  st.name.clear();
  append_dialog_row(rows, st);
  EXPECT_EQ(rows[1][1], torrent_key_hex(st.info_hashes));
}

}  // namespace
}  // namespace velmora::test
