// "/subtitle" over a real server and a seeded torrent: the cues of the
// streamed file's text track and of a separate ".srt", in order and timed
// from the stream's start (also after a seek), the queue emptied on a
// switch, bitmap tracks neither listed nor waited for, 404 once the stream
// has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "core/engine/torrent_key.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"
#include "tests/support/wait.hpp"
#include "tests/transcode/transcoding_harness.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

struct cue {
  double start;
  double end;
  std::string text;
};

class subtitle_test : public sandbox_test {
 protected:
  void SetUp() override {
    auto const content = sandbox().path() / "seed" / "content";
    copy_transcode_fixture(transcode_fixture::subtitled_mkv, content);
    copy_transcode_fixture(transcode_fixture::external_srt, content);
    harness_ = std::make_unique<transcoding_harness>(sandbox().path() / "seed");
  }
  void TearDown() override { harness_.reset(); }

  std::string video() const { return transcode_fixture_name(transcode_fixture::subtitled_mkv); }
  std::string srt_index() const {
    return std::to_string(harness_->index(transcode_fixture_name(transcode_fixture::external_srt)));
  }

  // Starts a stream of the video and reads its reply until the stream has
  // gone past `seconds` of the file, then reads no more: the stream stays
  // (blocked) with its cues queued.
  std::unique_ptr<raw_connection> hold_stream(int session, double seconds,
                                              std::string const& more = {}) {
    auto c = start_get(
        harness_->port(),
        harness_->target("/stream", video(), "&session=" + std::to_string(session) + more), 4096);
    auto const size =
        std::filesystem::file_size(transcode_fixture_path(transcode_fixture::subtitled_mkv));
    auto const wanted = static_cast<std::size_t>(static_cast<double>(size) * seconds / 60.0);
    std::string received;
    EXPECT_TRUE(read_until(
        *c, received, [&](std::string const& r) { return r.size() >= wanted; }, 30s))
        << received.substr(0, 200);
    return c;
  }

  raw_reply subtitle(int session, std::string const& more = {}) {
    return harness_->get("/subtitle?ih=" + velmora::to_hex(harness_->info().info_hashes().v1) +
                             "&session=" + std::to_string(session) + more,
                         20s);
  }

  cue next_cue(int session, std::string const& more = {}) {
    auto const reply = subtitle(session, more);
    EXPECT_EQ(reply.status(), 200) << reply.raw << harness_->log_text().substr(0, 3000);
    if (reply.status() != 200) return {};
    auto const j = nlohmann::json::parse(reply.body());
    return {j.at("start").get<double>(), j.at("end").get<double>(),
            j.at("text").get<std::string>()};
  }

  // Where a stream starts: its cues are timed from there. Without "ts"
  // the stream starts at the file's first packet; with one, where
  // "/ts_offset" says.
  double start_of(int ts) {
    if (ts == 0) {
      AVFormatContext* ctx = nullptr;
      auto const file = transcode_fixture_path(transcode_fixture::subtitled_mkv);
      EXPECT_GE(avformat_open_input(&ctx, file.c_str(), nullptr, nullptr), 0);
      AVPacket* p = av_packet_alloc();
      double t = 0;
      if (av_read_frame(ctx, p) >= 0)
        t = static_cast<double>(p->pts) * av_q2d(ctx->streams[p->stream_index]->time_base);
      av_packet_free(&p);
      avformat_close_input(&ctx);
      return t;
    }
    auto const reply =
        harness_->get(harness_->target("/ts_offset", video(), "&ts=" + std::to_string(ts)));
    EXPECT_EQ(reply.status(), 200);
    return reply.status() == 200 ? std::stod(reply.body()) : 0;
  }

  std::unique_ptr<transcoding_harness> harness_;
};

void expect_cue(cue const& got, double start, double end, std::string const& text) {
  EXPECT_NEAR(got.start, start, 0.002) << text;
  EXPECT_NEAR(got.end, end, 0.002) << text;
  EXPECT_EQ(got.text, text);
}

TEST_F(subtitle_test, embedded_then_external_cues_in_order_until_the_stream_ends) {
  double const t0 = start_of(0);
  auto stream = hold_stream(5, 14);

  // No track named: the stream's first text track, not the bitmap one
  // before it. One compact object per request, members in key order,
  // non-ASCII text as UTF-8.
  auto const& embedded = embedded_cues();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto const reply = subtitle(5);
    ASSERT_EQ(reply.status(), 200) << reply.raw;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    std::string const body = reply.body();
    EXPECT_EQ(body.rfind("{\"end\":", 0), 0u) << body;
    EXPECT_LT(body.find("\"start\":"), body.find("\"text\":\"" + embedded[i].text + "\"}")) << body;
    auto const j = nlohmann::json::parse(body);
    expect_cue({j["start"], j["end"], j["text"]}, embedded[i].start - t0, embedded[i].end - t0,
               embedded[i].text);
  }

  // The separate file: the queue (cues 4 to 7 of the track by now) is
  // emptied by the switch.
  auto const& external = external_cues();
  for (auto const& e : external) {
    SCOPED_TRACE(e.text);
    expect_cue(next_cue(5, "&file=" + srt_index()), e.start - t0, e.end - t0, e.text);
  }

  // The file has no more cues: the request waits, and the stream's end
  // answers it with 404.
  auto waiting =
      std::async(std::launch::async, [&] { return subtitle(5, "&file=" + srt_index()); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  stream.reset();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status(), 404);
  EXPECT_TRUE(wait_until([&] { return harness_->streamer().active_streams() == 0; }));
  EXPECT_EQ(subtitle(5).status(), 404);
}

TEST_F(subtitle_test, cues_are_timed_from_the_start_of_a_seeking_stream) {
  double const offset = start_of(2);
  ASSERT_GT(offset, 1.0);
  ASSERT_LT(offset, 2.5);

  auto stream = hold_stream(6, 12, "&ts=2");
  // Cue 1 ended before the new start.
  auto const& embedded = embedded_cues();
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_cue(next_cue(6), embedded[i].start - offset, embedded[i].end - offset, embedded[i].text);
  }
  auto const& external = external_cues();
  // "External one" ended before the start; "External two" was on screen
  // then and starts at 0.
  expect_cue(next_cue(6, "&file=" + srt_index()), 0, external[1].end - offset, external[1].text);
  expect_cue(next_cue(6, "&file=" + srt_index()), external[2].start - offset,
             external[2].end - offset, external[2].text);
}

TEST_F(subtitle_test, switching_to_another_track_empties_the_queue) {
  double const t0 = start_of(0);
  auto stream = hold_stream(7, 14);
  std::string const track = "&subs=3";
  // Naming the track that is already chosen keeps its queue.
  expect_cue(next_cue(7, track), 0.5 - t0, 1.5 - t0, "Cue 1");
  expect_cue(next_cue(7, track), 2.5 - t0, 3.5 - t0, "Cue 2");
  // Another file, then the track again: each switch empties the queue, so
  // the track's cues queued before (3 to 7) are gone.
  expect_cue(next_cue(7, "&file=" + srt_index()), 0.5 - t0, 1.5 - t0, "External one");
  // The stream read past 14 s before the switch: the next cue of the
  // track is one it reads after it.
  auto waiting = std::async(std::launch::async, [&] { return subtitle(7, track); });
  if (waiting.wait_for(2s) != std::future_status::ready) stream.reset();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto const reply = waiting.get();
  if (reply.status() == 200) {
    EXPECT_GT(nlohmann::json::parse(reply.body()).at("start").get<double>(), 13.0) << reply.body();
  } else {
    EXPECT_EQ(reply.status(), 404);
  }
}

TEST_F(subtitle_test, a_stream_that_ended_leaves_its_cues_until_they_are_fetched) {
  double const t0 = start_of(0);
  // The whole stream is read before the player asks for a single cue.
  auto const stream = harness_->get(harness_->target("/stream", video(), "&session=11"));
  ASSERT_EQ(stream.status(), 200);
  ASSERT_TRUE(dechunk(stream.body()).complete);
  EXPECT_TRUE(wait_until([&] { return harness_->streamer().active_streams() == 0; }));

  // The stream is over: nothing is left to pause.
  EXPECT_EQ(harness_
                ->get("/pause_stream?ih=" + velmora::to_hex(harness_->info().info_hashes().v1) +
                      "&session=11&file=0")
                .status(),
            404);
  // Every cue of the track, in order, then the session is gone.
  for (auto const& e : embedded_cues()) {
    SCOPED_TRACE(e.text);
    expect_cue(next_cue(11), e.start - t0, e.end - t0, e.text);
  }
  EXPECT_EQ(subtitle(11).status(), 404);

  // A new stream of the number takes it over at once: the cues the last
  // one left are not its own.
  ASSERT_EQ(harness_->get(harness_->target("/stream", video(), "&session=12")).status(), 200);
  double const offset = start_of(30);
  auto held = hold_stream(12, 5, "&ts=30");
  auto const& all = embedded_cues();
  auto const due =
      std::find_if(all.begin(), all.end(), [&](auto const& e) { return e.end > offset; });
  ASSERT_NE(due, all.end());
  expect_cue(next_cue(12), std::max(0.0, due->start - offset), due->end - offset, due->text);
}

TEST_F(subtitle_test, only_text_tracks_are_listed) {
  auto const reply = harness_->get(harness_->target("/metadata", video()));
  ASSERT_EQ(reply.status(), 200);
  auto const j = nlohmann::json::parse(reply.body());
  ASSERT_TRUE(j.contains("stracks")) << j.dump();
  EXPECT_EQ(j["stracks"], nlohmann::json::parse(R"([{"idx":3}])")) << j.dump();
}

TEST_F(subtitle_test, without_a_stream_the_answer_is_404) {
  EXPECT_EQ(subtitle(9).status(), 404);
  EXPECT_EQ(subtitle(9, "&file=" + srt_index()).status(), 404);
}

}  // namespace

}  // namespace velmora
