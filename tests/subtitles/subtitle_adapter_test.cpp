// The subtitle adapter against a registry entry, fed from a SubRip file the
// test writes: no cue while the stream's start is unknown, times from that
// start (a cue ending before it dropped, one running over it starting at 0),
// only the chosen track queues, the queue bounded, bitmap codecs refused.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include "media/adapters/subtitle_adapter.hpp"
#include "media/streamer/stream_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

using namespace velmora::test;

namespace {

struct subrip_input {
  explicit subrip_input(std::filesystem::path const& file) {
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(ctx, nullptr) < 0)
      throw std::runtime_error("cannot open " + file.string());
  }
  ~subrip_input() {
    av_packet_free(&packet);
    avformat_close_input(&ctx);
  }
  // The next packet, or null at the end.
  AVPacket* next() {
    av_packet_unref(packet);
    return av_read_frame(ctx, packet) < 0 ? nullptr : packet;
  }
  AVFormatContext* ctx = nullptr;
  AVPacket* packet = av_packet_alloc();
};

// An adapter on the SubRip file's stream, set up as the pipeline sets it
// up, with its registry entry (`chosen`: the entry's track).
struct subrip_adapter {
  subrip_adapter(std::filesystem::path const& file, int chosen, std::mutex& mutex,
                 std::condition_variable& cond, std::shared_ptr<spdlog::logger> log)
      : in(file),
        entry(chosen),
        adapter(mutex, cond, entry, std::move(log)),
        st(in.ctx->streams[0]) {
    if (adapter.open_input_codec(st) != 0 || adapter.fill_output_context(st) != 0)
      throw std::runtime_error("the subtitle adapter does not open");
  }
  // Decodes the file's next packet.
  int feed() { return adapter.process_packet(st, in.next()); }

  subrip_input in;
  stream_session entry;
  subtitle_adapter adapter;
  AVStream* st;
};

class subtitle_adapter_test : public sandbox_test {
 protected:
  std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("stream", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::mutex mutex;
  std::condition_variable cond;
};

TEST_F(subtitle_adapter_test, cues_wait_for_the_start_and_are_timed_from_it) {
  auto const file = sandbox().path() / "a.srt";
  write_subrip(file, {{0.5, 1.5, "before"}, {1.8, 2.8, "across"}, {4.0, 5.0, "after"}});
  subrip_adapter s(file, 0, mutex, cond, log);
  auto& a = s.adapter;
  auto& entry = s.entry;

  // Start unknown: the decoded subtitle waits.
  ASSERT_EQ(s.feed(), 0);
  EXPECT_EQ(a.deliver(), subtitle_adapter::delivery::waiting);
  EXPECT_TRUE(entry.cues.empty());

  entry.start_time_us = 2000000;
  EXPECT_EQ(a.deliver(), subtitle_adapter::delivery::dropped);  // ended at 1.5
  ASSERT_EQ(s.feed(), 0);
  EXPECT_EQ(a.fetch_output_packet(), nullptr);
  ASSERT_EQ(s.feed(), 0);
  EXPECT_EQ(a.fetch_output_packet(), nullptr);
  ASSERT_EQ(entry.cues.size(), 2u);
  EXPECT_EQ(entry.cues[0].text, "across");
  EXPECT_DOUBLE_EQ(entry.cues[0].start, 0.0);
  EXPECT_NEAR(entry.cues[0].end, 0.8, 1e-9);
  EXPECT_EQ(entry.cues[1].text, "after");
  EXPECT_NEAR(entry.cues[1].start, 2.0, 1e-9);
  EXPECT_NEAR(entry.cues[1].end, 3.0, 1e-9);
}

TEST_F(subtitle_adapter_test, only_the_chosen_track_queues_and_the_queue_is_bounded) {
  auto const file = sandbox().path() / "many.srt";
  std::vector<subtitle_line> lines;
  std::size_t const count = subtitle_adapter::max_queued_cues + 100;
  for (std::size_t i = 0; i < count; ++i)
    lines.push_back(
        {static_cast<double>(i), static_cast<double>(i) + 0.5, "line " + std::to_string(i)});
  write_subrip(file, lines);

  subrip_adapter s(file, 5, mutex, cond, log);  // another track is chosen
  auto& a = s.adapter;
  auto& entry = s.entry;
  entry.start_time_us = 0;
  ASSERT_EQ(s.feed(), 0);
  EXPECT_EQ(a.deliver(), subtitle_adapter::delivery::waiting);

  {
    std::lock_guard lock(mutex);
    velmora::choose_subtitle(entry, 0);
  }
  // A stream cannot wait for its player: the oldest cues make room.
  while (AVPacket* p = s.in.next()) {
    ASSERT_EQ(a.process_packet(s.st, p), 0);
    a.fetch_output_packet();
  }
  ASSERT_EQ(entry.cues.size(), subtitle_adapter::max_queued_cues);
  EXPECT_EQ(entry.cues.back().text, "line " + std::to_string(count - 1));
  EXPECT_EQ(entry.cues.front().text,
            "line " + std::to_string(count - subtitle_adapter::max_queued_cues));
}

TEST_F(subtitle_adapter_test, a_packet_that_decodes_to_nothing_is_skipped) {
  auto const file = sandbox().path() / "b.srt";
  write_subrip(file, {{1.0, 2.0, "one"}});
  subrip_adapter s(file, 0, mutex, cond, log);
  s.entry.start_time_us = 0;
  AVPacket* empty = av_packet_alloc();
  empty->pts = 0;
  EXPECT_EQ(s.adapter.process_packet(s.st, empty), 0);
  av_packet_free(&empty);
  EXPECT_EQ(s.adapter.deliver(), subtitle_adapter::delivery::nothing);
  ASSERT_EQ(s.feed(), 0);
  EXPECT_EQ(s.adapter.deliver(), subtitle_adapter::delivery::queued);
  EXPECT_EQ(s.entry.cues.size(), 1u);
}

TEST_F(subtitle_adapter_test, bitmap_codecs_are_refused) {
  AVFormatContext* ctx = avformat_alloc_context();
  AVStream* st = avformat_new_stream(ctx, nullptr);
  velmora::stream_session entry(-1);
  velmora::subtitle_adapter a(mutex, cond, entry, log);
  for (AVCodecID id :
       {AV_CODEC_ID_HDMV_PGS_SUBTITLE, AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE}) {
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = id;
    EXPECT_EQ(a.open_input_codec(st), AVERROR_DECODER_NOT_FOUND) << avcodec_get_name(id);
    auto const [found, r] = a.open_first_subtitle_stream(ctx, nullptr);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(r, -1);
  }
  avformat_free_context(ctx);
}

}  // namespace

}  // namespace velmora
