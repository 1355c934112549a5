// Audio the player cannot take comes out of "/stream" as AAC-LC stereo that
// a decoder accepts: declared as encoded (two channels, the encoder's
// AudioSpecificConfig in the movie header, the input's rate), as long as the
// input, and in sync with the video.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"
#include "tests/transcode/transcoding_harness.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

using namespace velmora::test;

namespace {

struct stream_params {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int channels = 0;
  int sample_rate = 0;
  int extradata_size = 0;
  int frame_size = 0;
};

// The first audio stream's parameters as FFmpeg reads them from the file.
stream_params audio_params(std::filesystem::path const& file) {
  AVFormatContext* ctx = nullptr;
  stream_params p;
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return p;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    int const a = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a >= 0) {
      AVCodecParameters const* par = ctx->streams[a]->codecpar;
      p = {par->codec_id, par->ch_layout.nb_channels, par->sample_rate, par->extradata_size,
           par->frame_size};
    }
  }
  avformat_close_input(&ctx);
  return p;
}

class transcode_test : public sandbox_test {
 protected:
  void SetUp() override {
    auto const content = sandbox().path() / "seed" / "content";
    for (auto f : {transcode_fixture::h264_ac3_51_mkv, transcode_fixture::flac_stereo,
                   transcode_fixture::aiff_mono, transcode_fixture::aiff_stereo,
                   transcode_fixture::sync_ac3_51_mkv})
      copy_transcode_fixture(f, content);
    harness_ = std::make_unique<transcoding_harness>(sandbox().path() / "seed");
  }
  void TearDown() override { harness_.reset(); }

  std::unique_ptr<transcoding_harness> harness_;
};

TEST_F(transcode_test, streams_audio_as_aac_stereo_the_player_can_decode) {
  struct row {
    transcode_fixture fixture;
    int rate;
    bool video;
  };
  row const rows[] = {
      {transcode_fixture::h264_ac3_51_mkv, 48000, true},
      {transcode_fixture::flac_stereo, 44100, false},
      {transcode_fixture::aiff_mono, 22050, false},
      {transcode_fixture::aiff_stereo, 44100, false},
  };
  for (auto const& r : rows) {
    std::string const name = transcode_fixture_name(r.fixture);
    SCOPED_TRACE(name);
    auto const out = sandbox().path() / (name + ".out.mp4");
    bool complete = false;
    auto const reply = harness_->stream_to(harness_->target("/stream", name), out, &complete);
    ASSERT_EQ(reply.status(), 200) << reply.raw.substr(0, 300) << harness_->log_text();
    EXPECT_TRUE(complete);

    stream_params const p = audio_params(out);
    EXPECT_EQ(p.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.sample_rate, r.rate);
    // The AudioSpecificConfig: without it a browser cannot set up its decoder.
    EXPECT_GE(p.extradata_size, 2);
    auto const probe = ffprobe(out);
    ASSERT_FALSE(probe.is_null());
    bool has_video = false;
    for (auto const& s : probe["streams"])
      if (s["codec_type"] == "video") has_video = true;
    EXPECT_EQ(has_video, r.video);

    // Every input sample comes out, and no more than the encoder's last,
    // padded frame besides its priming.
    decoded_audio const in = decode_audio(transcode_fixture_path(r.fixture));
    decoded_audio const got = decode_audio(out);
    EXPECT_GE(aac_excess(got, in), 0) << "in " << in.samples << " out " << got.samples;
    EXPECT_LT(aac_excess(got, in), 1024) << "in " << in.samples << " out " << got.samples;
    EXPECT_GT(got.peak, 0.05);
  }
  auto const log = harness_->log_text();
  EXPECT_NE(log.find("Using audio transcode adapter"), std::string::npos);
}

TEST_F(transcode_test, audio_stays_in_sync_with_the_video) {
  std::string const name = transcode_fixture_name(transcode_fixture::sync_ac3_51_mkv);
  auto const out = sandbox().path() / "sync.out.mp4";
  bool complete = false;
  auto const reply = harness_->stream_to(harness_->target("/stream", name), out, &complete);
  ASSERT_EQ(reply.status(), 200) << harness_->log_text();
  ASSERT_TRUE(complete);
  // The burst begins 60 s into the file; where it lies against the start of
  // the video is what the viewer sees and hears.
  decoded_audio const in =
      decode_audio(transcode_fixture_path(transcode_fixture::sync_ac3_51_mkv), 0.2, 59);
  decoded_audio const got = decode_audio(out, 0.2, 59);
  ASSERT_GT(in.onset, 0);
  ASSERT_GT(got.onset, 0);
  ASSERT_GE(got.video_start, 0);
  double const expected = in.onset - in.video_start;
  double const actual = got.onset - got.video_start;
  EXPECT_NEAR(actual, expected, 0.040) << "in " << in.onset << "/" << in.video_start << " out "
                                       << got.onset << "/" << got.video_start;
}

TEST_F(transcode_test, aiff_metadata_describes_the_transcoded_audio) {
  for (auto f : {transcode_fixture::aiff_mono, transcode_fixture::aiff_stereo}) {
    std::string const name = transcode_fixture_name(f);
    auto const reply = harness_->get(harness_->target("/metadata", name));
    ASSERT_EQ(reply.status(), 200) << name;
    auto const j = nlohmann::json::parse(reply.body());
    EXPECT_EQ(j["mime"], "audio/aac") << name;
    ASSERT_EQ(j["atracks"].size(), 1u) << name;
    EXPECT_EQ(j["atracks"][0]["codec"].get<std::string>().rfind("mp4a.40", 0), 0u) << j.dump();
  }
}

TEST_F(transcode_test, the_ac3_track_passes_when_the_player_names_it) {
  std::string const name = transcode_fixture_name(transcode_fixture::h264_ac3_51_mkv);
  auto const out = sandbox().path() / "pass.out.mp4";
  auto const reply =
      harness_->stream_to(harness_->target("/stream", name, "&accept=video/mp4;codecs=ac-3"), out);
  ASSERT_EQ(reply.status(), 200);
  EXPECT_EQ(audio_params(out).codec, AV_CODEC_ID_AC3);
  EXPECT_EQ(harness_->log_text().find("Using audio transcode adapter"), std::string::npos);
}

}  // namespace

}  // namespace velmora
