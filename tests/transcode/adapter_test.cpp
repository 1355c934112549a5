// The AAC adapter driven as the stream pipeline drives it, file to
// fragmented MP4: input frames of any size (MP3's 1152 samples, AC-3's 1536)
// become whole 1024-sample AAC frames with gapless time stamps; a damaged
// packet costs its own audio only; the converter is set up once.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <spdlog/sinks/ostream_sink.h>

#include "media/adapters/audio_transcode_adapter.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// What one run of transcode_file leaves behind for the tests to check, gathered while the adapter
// is still alive.
struct transcode_run {
  int configurations = 0;
  int refused_packets = 0;        // process_packet results other than 0
  std::vector<std::int64_t> pts;  // output packets, in the output stream's time base
  std::vector<std::int64_t> durations;
  int frame_size = 0;
  std::string log;
};

// Changes the n-th audio packet (counting from 0) before the adapter sees it.
using tamper_fn = std::function<void(AVPacket&, int n)>;

// Demuxes the input, sends the packets of its best audio stream through the adapter and muxes the
// result. The adapter is set up in a fixed order: input codec, output stream, global_header,
// output context, and only then the file header, which needs the finished codec parameters.
transcode_run transcode_file(std::filesystem::path const& in, std::filesystem::path const& out,
                             tamper_fn const& tamper = {}) {
  transcode_run run;
  auto stream = std::make_shared<std::ostringstream>();
  auto log = std::make_shared<spdlog::logger>(
      "stream", std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
  // Trace level keeps the adapter's low-level messages too, as the tests search the log for them.
  log->set_level(spdlog::level::trace);

  AVFormatContext* ic = nullptr;
  EXPECT_GE(avformat_open_input(&ic, in.c_str(), nullptr, nullptr), 0);
  EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
  int const a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVStream* ist = ic->streams[a];

  AVFormatContext* oc = nullptr;
  EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "mp4", out.c_str()), 0);
  {
    // The adapter lives in this inner block so that it is gone before the format contexts, whose
    // streams it points to, are freed.
    velmora::audio_transcode_adapter adapter(log);
    EXPECT_EQ(adapter.open_input_codec(ist), 0);
    AVStream* os = avformat_new_stream(oc, adapter.output_codec(ist));
    adapter.output_stream = os;
    // Set before fill_output_context, so that the encoder can be opened with its configuration in
    // the stream header, where MP4 expects it.
    adapter.global_header = (oc->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    EXPECT_EQ(adapter.fill_output_context(ist), 0);
    run.frame_size = os->codecpar->frame_size;
    EXPECT_GE(avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
    AVDictionary* opts = nullptr;
    // empty_moov keeps samples out of the movie header, and delay_moov holds that header back
    // until the first fragment is cut.
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+delay_moov", 0);
    EXPECT_GE(avformat_write_header(oc, &opts), 0);
    av_dict_free(&opts);

    // One input packet can yield no output packet or several, so this fetches until the adapter
    // has none left.
    auto write_ready = [&] {
      while (AVPacket* p = adapter.fetch_output_packet()) {
        // Time stamp and duration are read before the write, because av_interleaved_write_frame
        // takes over the packet's data and leaves it blank.
        run.pts.push_back(p->pts);
        run.durations.push_back(p->duration);
        EXPECT_GE(av_interleaved_write_frame(oc, p), 0);
      }
    };
    AVPacket* pkt = av_packet_alloc();
    int n = 0;
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == a) {
        if (tamper) tamper(*pkt, n);
        // Counts audio packets only, so a tamper index does not shift with the video packets in
        // between.
        ++n;
        if (adapter.process_packet(ist, pkt) != 0) ++run.refused_packets;
        write_ready();
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Ends the stream, after which the remaining packets are fetched; this has to come before the
    // trailer closes the file.
    EXPECT_EQ(adapter.end_of_input(), 0);
    write_ready();
    EXPECT_GE(av_write_trailer(oc), 0);
    run.configurations = adapter.converter_configurations();
  }
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avformat_close_input(&ic);
  log->flush();
  run.log = stream->str();
  return run;
}

// Each packet starts where the one before ended.
void expect_gapless(transcode_run const& run) {
  ASSERT_FALSE(run.pts.empty());
  // With a duration of 1024, a packet at 2048 must be followed by one at 3072. The first time
  // stamp is not checked, so a stream may start at any value.
  for (std::size_t i = 1; i < run.pts.size(); ++i)
    ASSERT_EQ(run.pts[i], run.pts[i - 1] + run.durations[i - 1]) << "packet " << i;
}

class aac_adapter_test : public sandbox_test {};

TEST_F(aac_adapter_test, reblocks_every_input_frame_size_without_losing_audio) {
  struct row {
    std::filesystem::path in;
    int input_frame;
  };
  // The sizes do not divide evenly: a frame of 1152 samples fills one AAC frame and leaves 128
  // over, and two frames of 1536 make exactly three. The leftover has to be carried into the next
  // frame.
  std::vector<row> const rows = {
      {transcode_fixture_path(transcode_fixture::mp3_44k), 1152},
      {transcode_fixture_path(transcode_fixture::h264_ac3_51_mkv), 1536},
      {media_fixture_path(media_fixture::mp3), 1152},  // mono 22.05 kHz
      {transcode_fixture_path(transcode_fixture::aiff_mono), 0},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.in.filename().string());
    auto const out = sandbox().path() / (r.in.filename().string() + ".m4a");
    transcode_run const run = transcode_file(r.in, out);
    EXPECT_EQ(run.refused_packets, 0);
    EXPECT_EQ(run.configurations, 1);
    EXPECT_EQ(run.frame_size, 1024);
    expect_gapless(run);
    decoded_audio const in = decode_audio(r.in);
    decoded_audio const got = decode_audio(out);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.sample_rate, in.sample_rate);
    // The two bounds together: nothing of the input is missing, and the surplus stays below one
    // AAC frame, which the padding of the last frame can explain.
    EXPECT_GE(aac_excess(got, in), 0) << run.log;
    EXPECT_LT(aac_excess(got, in), 1024) << run.log;
    // Time stamps rounded by the container are no gap.
    EXPECT_EQ(run.log.find("silence"), std::string::npos) << run.log;
  }
}

TEST_F(aac_adapter_test, a_damaged_packet_costs_only_its_own_audio) {
  auto const in = transcode_fixture_path(transcode_fixture::h264_ac3_51_mkv);
  auto const out = sandbox().path() / "damaged.m4a";
  transcode_run const run = transcode_file(in, out, [](AVPacket& p, int n) {
    // Only the payload is zeroed; size and time stamps stay. Without the AC-3 sync word the
    // decoder cannot read the frame.
    if (n == 20) std::fill(p.data, p.data + p.size, std::uint8_t{0});
  });
  // The damaged packet is not counted as refused: the adapter logs the decoding error and still
  // returns 0, so the stream goes on.
  EXPECT_EQ(run.refused_packets, 0);
  expect_gapless(run);
  EXPECT_NE(run.log.find("Error decoding packet"), std::string::npos) << run.log;
  // The lost frame is filled with silence: what follows keeps its time.
  decoded_audio const original = decode_audio(in);
  decoded_audio const got = decode_audio(out);
  EXPECT_GE(aac_excess(got, original), 0);
  EXPECT_LT(aac_excess(got, original), 1024);
  EXPECT_NE(run.log.find("missing audio samples with silence"), std::string::npos) << run.log;
}

TEST_F(aac_adapter_test, the_converter_follows_a_change_of_input_format) {
  // Raw AC-3 frames of a 5.1 part and a stereo part, one after the other:
  // the stream changes its channel layout in the middle, as broadcasts do.
  auto const part = [&](std::string const& name, std::string const& layout) {
    auto const f = sandbox().path() / name;
    // Needs the ffmpeg program; it makes two seconds of a 48 kHz tone in the wanted channel
    // layout.
    EXPECT_EQ(
        run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=2:sample_rate=48000", "-af",
                     "aformat=channel_layouts=" + layout, "-c:a", "ac3", "-f", "ac3", f.string()}),
        0);
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto const joined = sandbox().path() / "changing.ac3";
  {
    std::ofstream out(joined, std::ios::binary);
    // Raw AC-3 frames carry their own headers, so joining the two files gives one readable stream.
    out << part("surround.ac3", "5.1") << part("stereo.ac3", "stereo");
  }
  auto const out = sandbox().path() / "changing.m4a";
  transcode_run const run = transcode_file(joined, out);
  // One set-up for the 5.1 part and one for the stereo part; a higher number would mean a new
  // converter without a change of format.
  EXPECT_EQ(run.configurations, 2) << run.log;
  expect_gapless(run);
  decoded_audio const in = decode_audio(joined);
  decoded_audio const got = decode_audio(out);
  EXPECT_GE(aac_excess(got, in), 0) << run.log;
  EXPECT_LT(aac_excess(got, in), 1024) << run.log;
}

TEST(aac_adapter, uses_the_input_rate_when_the_encoder_takes_it) {
  AVCodec const* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  ASSERT_NE(aac, nullptr);
  EXPECT_EQ(audio_transcode_adapter::output_rate_for(*aac, 44100), 44100);
  EXPECT_EQ(audio_transcode_adapter::output_rate_for(*aac, 22050), 22050);
  // The encoder does not offer 192000 or 37800, and both fall back to 48000 whether they lie above
  // or below it.
  EXPECT_EQ(audio_transcode_adapter::output_rate_for(*aac, 192000), 48000);
  EXPECT_EQ(audio_transcode_adapter::output_rate_for(*aac, 37800), 48000);
}

}  // namespace

}  // namespace velmora
