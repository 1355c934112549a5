// A "/subtitle" request whose subtitle file waits for pieces holds nobody
// else back: the stream's other requests ("/pause_stream", "/subtitle" of
// its own track) are answered meanwhile, and the waiting request ends when
// its client leaves.
#include <gtest/gtest.h>

#include <future>

#include "core/engine/torrent_key.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"
#include "tests/support/wait.hpp"
#include "tests/transcode/transcoding_harness.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

class subtitle_wait_test : public sandbox_test {};

TEST_F(subtitle_wait_test, a_subtitle_file_waiting_for_pieces_holds_no_other_request) {
  // Long enough that the piece wait outlasts the test.
  cfg().stall_timeout = 60s;
  auto const content = sandbox().path() / "seed" / "content";
  copy_transcode_fixture(transcode_fixture::subtitled_mkv, content);
  copy_transcode_fixture(transcode_fixture::external_srt, content);
  std::string const srt = transcode_fixture_name(transcode_fixture::external_srt);
  transcoding_harness harness(sandbox().path() / "seed", 64 * 1024, {srt});
  std::string const video = transcode_fixture_name(transcode_fixture::subtitled_mkv);
  std::string const session_query =
      "?ih=" + velmora::to_hex(harness.info().info_hashes().v1) + "&session=8";

  auto stream = start_get(harness.port(), harness.target("/stream", video, "&session=8"), 4096);
  std::string received;
  ASSERT_TRUE(read_until(*stream, received, [](std::string const& r) { return r.size() > 200000; }))
      << received.substr(0, 300);

  // The separate file has none of its pieces: this request waits for them.
  auto waiting = start_get(
      harness.port(), "/subtitle" + session_query + "&file=" + std::to_string(harness.index(srt)));
  ASSERT_TRUE(wait_until(
      [&] { return harness.log_text().find("Handling subtitle") != std::string::npos; }));
  // Every piece of the stream is there: only the subtitle file's read waits.
  ASSERT_TRUE(wait_until([&] { return harness.requests().stats().waiting > 0; }))
      << "the subtitle request never waited for a piece";

  // Meanwhile the stream's own requests get their answers.
  auto const paused = harness.get("/pause_stream" + session_query, 10s);
  EXPECT_EQ(paused.status(), 200) << paused.raw;
  auto const cue = harness.get("/subtitle" + session_query + "&subs=3", 10s);
  EXPECT_EQ(cue.status(), 200) << cue.raw;

  // The waiting request ends with its client.
  auto const before = harness.log_text().size();
  waiting.reset();
  EXPECT_TRUE(wait_until(
      [&] {
        return harness.log_text().find("Exception trying to generate subtitle", before) !=
               std::string::npos;
      },
      20s))
      << harness.log_text().substr(before);
}

}  // namespace

}  // namespace velmora
