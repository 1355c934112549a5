// The pure parts of the streamer: query reading, the output choice, the
// stream plan, the start gate after a seek, the time-stamp repairs and the
// registry's clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "media/adapters/passthrough_adapter.hpp"
#include "media/streamer/output_choice.hpp"
#include "media/streamer/seek_start.hpp"
#include "media/streamer/stream_plan.hpp"
#include "media/streamer/stream_query.hpp"
#include "media/streamer/stream_session.hpp"
#include "media/streamer/timestamp_fixup.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velmora {

using namespace velmora;

TEST(stream_query, numbers_read_like_atoi) {
  struct row {
    char const* text;
    int value;
  };
  for (auto const& r :
       {row{"12", 12}, row{"  7x", 7}, row{"-3", -3}, row{"+4", 4}, row{"abc", 0}, row{"", 0},
        row{"99999999999", 2147483647}, row{"-99999999999", -2147483647 - 1}, row{"1.9", 1}}) {
    EXPECT_EQ(parse_int_like_atoi(r.text), r.value) << r.text;
  }
}

TEST(stream_query, values_and_defaults) {
  auto const none = parse_stream_query(std::nullopt);
  EXPECT_TRUE(none.info_hash.empty());
  EXPECT_EQ(none.file, -1);
  EXPECT_EQ(none.ts, 0);
  EXPECT_EQ(none.subs, -1);
  EXPECT_EQ(none.audio, -1);
  EXPECT_EQ(none.session, 0);

  auto const q = parse_stream_query(
      std::string_view("ih=&sid=abc&file=3&ts=12&subs=&audio=2&session=9&accept=video/mp4,ac-3"));
  EXPECT_EQ(q.info_hash, "abc");
  EXPECT_EQ(q.file, 3);
  EXPECT_EQ(q.ts, 12);
  EXPECT_EQ(q.subs, -1);  // empty: the default
  EXPECT_EQ(q.audio, 2);
  EXPECT_EQ(q.session, 9);
  EXPECT_EQ(q.accept, "video/mp4,ac-3");
  // "ih" wins over "sid"; values are not decoded.
  auto const both = parse_stream_query(std::string_view("sid=b&ih=a%41"));
  EXPECT_EQ(both.info_hash, "a%41");
}

TEST(output_choice, table) {
  std::vector<AVCodecID> const h264{AV_CODEC_ID_H264};
  std::vector<AVCodecID> const none;
  struct row {
    char const* accept;
    char const* input;
    char const* file;
    std::vector<AVCodecID> video;
    char const* muxer;
    char const* type;
    bool fell_back;
  };
  std::vector<row> const rows = {
      {"", "matroska,webm", "a.mkv", h264, "mp4", "video/mp4", false},
      {"", "mp3", "a.mp3", none, "mp3", "audio/mp3", false},
      {"", "mov,mp4,m4a,3gp,3g2,mj2", "a.mp4", h264, "mp4", "video/mp4", false},
      {"video/mp4", "matroska,webm", "a.mkv", h264, "mp4", "video/mp4", false},
      // An "audio/mp4" match streams MP4, named by the file's extension.
      {"audio/mp4", "matroska,webm", "a.mkv", h264, "mp4", "video/mp4", false},
      {"audio/mpeg", "mp3", "a.mp3", none, "mp3", "audio/mpeg", false},
      // The MP3 row comes first but cannot carry video: the next accepted
      // container that can is taken, else MP4.
      {"audio/mpeg,video/x-matroska", "matroska,webm", "a.mkv", h264, "matroska",
       "video/x-matroska", true},
      {"audio/mpeg", "matroska,webm", "a.mkv", h264, "mp4", "video/mp4", true},
      {"video/mp2t", "matroska,webm", "a.mkv", h264, "mpegts", "video/mpeg", false},
      // No type for "webm" with an .mkv name: the row's own type.
      {"video/webm", "matroska,webm", "a.mkv", none, "webm", "video/webm", false},
      {"nothing/known", "mp3", "a.mp3", none, "mp3", "audio/mp3", false},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(std::string(r.accept) + " " + r.file);
    auto const c = choose_output(r.accept, r.input, r.file, r.video);
    EXPECT_EQ(c.muxer, r.muxer);
    EXPECT_EQ(c.content_type, r.type);
    EXPECT_EQ(c.fell_back, r.fell_back);
  }
  EXPECT_TRUE(muxer_carries_video("mp4", AV_CODEC_ID_H264));
  EXPECT_TRUE(muxer_carries_video("mpegts", AV_CODEC_ID_H264));
  EXPECT_FALSE(muxer_carries_video("mp3", AV_CODEC_ID_H264));
  EXPECT_FALSE(muxer_carries_video("flac", AV_CODEC_ID_H264));
  EXPECT_FALSE(muxer_carries_video("no-such-muxer", AV_CODEC_ID_H264));
}

TEST(stream_plan, roles_by_codec_accept_and_audio_choice) {
  auto open = [](test::media_fixture f) {
    AVFormatContext* ctx = nullptr;
    EXPECT_EQ(avformat_open_input(&ctx, test::media_fixture_path(f).c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    return std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)>(
        ctx, [](AVFormatContext* c) { avformat_close_input(&c); });
  };
  using R = stream_role;
  auto roles = [](std::vector<stream_decision> const& p) {
    std::vector<R> r;
    for (auto const& d : p) r.push_back(d.role);
    return r;
  };
  auto const aac = open(test::media_fixture::h264_aac_mkv);
  EXPECT_EQ(roles(plan_streams(*aac, "", -1)), (std::vector<R>{R::passthrough, R::passthrough}));
  // "audio" naming another stream drops the audio.
  EXPECT_EQ(roles(plan_streams(*aac, "", 5)), (std::vector<R>{R::passthrough, R::discard}));
  EXPECT_EQ(roles(plan_streams(*aac, "", 1)), (std::vector<R>{R::passthrough, R::passthrough}));

  auto const ac3 = open(test::media_fixture::h264_ac3_mkv);
  EXPECT_EQ(roles(plan_streams(*ac3, "", -1)), (std::vector<R>{R::passthrough, R::transcode}));
  EXPECT_EQ(roles(plan_streams(*ac3, "video/mp4;codecs=ac-3", -1)),
            (std::vector<R>{R::passthrough, R::passthrough}));
  EXPECT_EQ(plan_streams(*ac3, "", -1)[1].codec_string, "ac-3");
}

TEST(timestamp_fixup, repairs_what_the_muxer_refuses) {
  auto stream = std::make_shared<std::ostringstream>();
  spdlog::logger log("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
  AVOutputFormat const* mp4 = av_guess_format("mp4", nullptr, nullptr);
  AVOutputFormat const* mp3 = av_guess_format("mp3", nullptr, nullptr);
  ASSERT_TRUE(mp4 && mp3);

  passthrough_adapter a;
  struct row {
    std::int64_t last, pts, dts;
    AVMediaType type;
    AVOutputFormat const* format;
    std::int64_t want_pts, want_dts;
  };
  constexpr auto none = AV_NOPTS_VALUE;
  std::vector<row> const rows = {
      {none, 10, 10, AVMEDIA_TYPE_VIDEO, mp4, 10, 10},   // first packet: left alone
      {9, 10, 10, AVMEDIA_TYPE_VIDEO, mp4, 10, 10},      // moving forward
      {10, 12, 10, AVMEDIA_TYPE_VIDEO, mp4, 12, 11},     // same dts: raised by one
      {10, 8, 9, AVMEDIA_TYPE_AUDIO, mp4, 11, 11},       // pts < dts: median 9, then raised
      {10, none, 5, AVMEDIA_TYPE_AUDIO, mp4, none, 11},  // no pts: dts raised, pts stays missing
      {10, 5, 5, AVMEDIA_TYPE_SUBTITLE, mp4, 5, 5},      // only video and audio are raised
      {10, 5, 5, AVMEDIA_TYPE_AUDIO, mp3, 5, 5},         // a muxer without time stamps
      {10, 5, none, AVMEDIA_TYPE_AUDIO, mp4, 5, none},   // no dts: nothing to do
  };
  for (auto const& r : rows) {
    a.last_dts = r.last;
    AVPacket p{};
    p.pts = r.pts;
    p.dts = r.dts;
    velmora::fix_output_timestamps(p, a, 0, r.type, *r.format, log);
    EXPECT_EQ(p.pts, r.want_pts) << r.last << " " << r.pts << " " << r.dts;
    EXPECT_EQ(p.dts, r.want_dts) << r.last << " " << r.pts << " " << r.dts;
  }
}

TEST(stream_session, an_ended_stream_keeps_its_cues_until_fetched_or_its_time_is_up) {
  using clock = std::chrono::steady_clock;
  auto const now = clock::now();
  struct row {
    int session;
    bool ended;
    int cues;
    clock::duration left;  // keep_until - now
    bool kept;
  };
  std::vector<row> const rows = {
      {1, false, 0, {}, true},                        // running: never dropped here
      {2, false, 3, -std::chrono::hours(1), true},    // running, whatever its time
      {3, true, 2, std::chrono::seconds(1), true},    // ended, cues waiting, in time
      {4, true, 2, {}, false},                        // ended, time up
      {5, true, 0, std::chrono::seconds(30), false},  // ended, every cue fetched
  };
  std::map<int, stream_session> sessions;
  for (auto const& r : rows) {
    auto& e = sessions.try_emplace(r.session, -1).first->second;
    e.ended = r.ended;
    e.keep_until = now + r.left;
    for (int i = 0; i < r.cues; ++i) e.cues.push_back({"cue", 0, 1});
  }
  EXPECT_TRUE(drop_stale_sessions(sessions, now));
  for (auto const& r : rows) EXPECT_EQ(sessions.count(r.session), r.kept ? 1u : 0u) << r.session;
  EXPECT_FALSE(drop_stale_sessions(sessions, now));
}

namespace {

// A demuxer context with a video, an audio and a subtitle stream, times in
// milliseconds, for the start gate.
struct three_streams {
  AVFormatContext* ctx = avformat_alloc_context();
  three_streams() {
    for (AVMediaType t : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
      AVStream* st = avformat_new_stream(ctx, nullptr);
      st->codecpar->codec_type = t;
      st->time_base = {1, 1000};
    }
  }
  ~three_streams() { avformat_free_context(ctx); }
};

struct gate_packet {
  int stream;
  std::int64_t pts;
  bool key;
  bool operator==(gate_packet const&) const = default;
};

std::vector<gate_packet> run_gate(seek_start& gate, std::vector<gate_packet> const& in, bool end) {
  std::vector<gate_packet> out;
  AVPacket* p = av_packet_alloc();
  auto drain = [&] {
    while (gate.pop(p)) {
      out.push_back({p->stream_index, p->pts, (p->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(p);
    }
  };
  for (auto const& g : in) {
    p->stream_index = g.stream;
    p->pts = p->dts = g.pts;
    p->flags = g.key ? AV_PKT_FLAG_KEY : 0;
    gate.push(p);
    drain();
  }
  if (end) gate.end_of_input();
  drain();
  av_packet_free(&p);
  return out;
}

}  // namespace

TEST(seek_start, the_stream_begins_at_the_first_key_frame_with_the_audio_from_its_time) {
  three_streams s;
  std::vector<stream_decision> const plan = {
      {stream_role::passthrough, ""}, {stream_role::passthrough, ""}, {stream_role::subtitle, ""}};
  std::vector<gate_packet> const in = {
      {1, 900, true},    // audio before the key frame: dropped
      {0, 1000, false},  // video before the key frame: dropped
      {2, 950, true},    // subtitle: held, then passed (its adapter times it)
      {1, 1100, true},   // dropped
      {1, 1210, true},   // after the key frame's time, read before it: held, passed
      {0, 1200, true},   // the start
      {0, 1150, false},  // shown before the key frame (open GOP): dropped
      {1, 1190, true},   // still before the start: dropped
      {0, 1300, false}, {1, 1250, true},
  };
  seek_start gate(*s.ctx, plan);
  std::vector<gate_packet> const want = {
      {0, 1200, true}, {2, 950, true}, {1, 1210, true}, {0, 1300, false}, {1, 1250, true}};
  EXPECT_EQ(run_gate(gate, in, false), want);
  EXPECT_EQ(gate.video_dropped(), 2);
  EXPECT_EQ(gate.audio_dropped(), 3);

  // Without a seek everything passes as it comes.
  seek_start open;
  EXPECT_EQ(run_gate(open, in, false), in);

  // Without a kept video stream nothing waits for a key frame.
  std::vector<stream_decision> const audio_only = {
      {stream_role::discard, ""}, {stream_role::passthrough, ""}, {stream_role::discard, ""}};
  seek_start sound(*s.ctx, audio_only);
  std::vector<gate_packet> const audio = {{1, 900, true}, {1, 950, true}};
  EXPECT_EQ(run_gate(sound, audio, false), audio);

  // No key frame before the input ends: what was held goes out then.
  seek_start ends(*s.ctx, plan);
  EXPECT_EQ(run_gate(ends, {{1, 900, true}, {0, 1000, false}, {1, 950, true}}, true),
            (std::vector<gate_packet>{{1, 900, true}, {1, 950, true}}));

  // Nor within the bound: the held packets go out rather than pile up.
  std::vector<gate_packet> many;
  for (std::size_t i = 0; i <= seek_start::max_held; ++i)
    many.push_back({1, static_cast<std::int64_t>(i), true});
  seek_start bounded(*s.ctx, plan);
  EXPECT_EQ(run_gate(bounded, many, false).size(), many.size());
}

}  // namespace velmora
