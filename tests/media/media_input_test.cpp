// Media files made with ffmpeg, put into a torrent and opened through the
// torrent-backed input: FFmpeg must see exactly what it sees in the file.
#include <gtest/gtest.h>

#include <libtorrent/torrent_status.hpp>

#include "media/formats/codec_string.hpp"
#include "media/formats/media_formats.hpp"
#include "media/input/media_input.hpp"
#include "tests/media/media_library.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

struct expectation {
  media_fixture fixture;
  char const* mime;
  std::vector<std::string> codecs;  // codec string prefixes, one per stream
};

std::vector<expectation> const expectations = {
    {media_fixture::h264_aac_mp4, "video/mp4", {"avc1.", "mp4a.40.2"}},
    {media_fixture::h264_aac_mp4_faststart, "video/mp4", {"avc1.", "mp4a.40.2"}},
    {media_fixture::h264_aac_mkv, "video/x-matroska", {"avc1.", "mp4a.40.2"}},
    // MPEG-TS keeps the prefix match of the format table; ADTS AAC has no
    // AudioSpecificConfig, its ADTS header names the object type.
    {media_fixture::h264_aac_ts, "video/mpeg", {"avc1.", "mp4a.40.2"}},
    {media_fixture::h264_ac3_mkv, "video/x-matroska", {"avc1.", "ac-3"}},
    {media_fixture::mp3, "audio/mpeg", {"mp3"}},
    {media_fixture::flac, "audio/flac", {"flac"}},
};

void compare_with_file(velmora::media_input& in, std::filesystem::path const& file,
                       std::string const& name) {
  SCOPED_TRACE(name);
  direct_input direct(file);
  AVFormatContext* t = in.format();
  AVFormatContext* d = direct.ctx;
  EXPECT_STREQ(t->iformat->name, d->iformat->name);
  EXPECT_EQ(describe_streams(t), describe_streams(d));
  EXPECT_EQ(t->duration, d->duration);
  EXPECT_EQ(t->bit_rate, d->bit_rate);

  int t_end = 0, d_end = 0;
  auto const tp = read_packets(t, SIZE_MAX, &t_end);
  auto const dp = read_packets(d, SIZE_MAX, &d_end);
  EXPECT_GT(tp.size(), 10u);
  EXPECT_EQ(tp, dp);
  EXPECT_EQ(t_end, AVERROR_EOF);
  EXPECT_EQ(d_end, AVERROR_EOF);

  // Seek both to the middle, as "/ts_offset" and "ts" do, and compare what follows.
  std::int64_t const target = 1 * AV_TIME_BASE;
  int const ts = avformat_seek_file(t, -1, 0, target, INT64_MAX, 0);
  int const ds = avformat_seek_file(d, -1, 0, target, INT64_MAX, 0);
  EXPECT_EQ(ts >= 0, ds >= 0) << ts << " " << ds;
  EXPECT_GE(ts, 0);
  auto const ta = read_packets(t, 8);
  EXPECT_EQ(ta, read_packets(d, 8));
  ASSERT_FALSE(ta.empty());
  // Back to the start.
  ASSERT_GE(avformat_seek_file(t, -1, INT64_MIN, 0, 0, 0), 0);
  ASSERT_GE(avformat_seek_file(d, -1, INT64_MIN, 0, 0, 0), 0);
  auto const again = read_packets(t, 8);
  EXPECT_EQ(again, read_packets(d, 8));
  EXPECT_EQ(again.size(), std::min<std::size_t>(8, tp.size()));
}

class media_input_test : public sandbox_test {
 protected:
  void SetUp() override {
    auto const content = sandbox().path() / "seed" / "content";
    for (auto f : all_media_fixtures) copy_media_fixture(f, content);
    write_text(content / "subs.srt",
               "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:01,200 --> 00:00:01,900\n"
               "World\n\n");
    write_text(content / "notes.txt", std::string(5000, 'x'));
  }
};

}  // namespace

TEST_F(media_input_test, every_fixture_reads_as_from_the_file) {
  seeded_library lib(sandbox().path() / "seed");
  // libtorrent 2.0 puts pad files between the files, and they count in the
  // file indices the input takes.
  auto const& fs = lib.info()->files();
  int pads = 0;
  for (auto i : fs.file_range()) pads += fs.pad_file_at(i) ? 1 : 0;
  EXPECT_GT(pads, 0);

  for (auto const& e : expectations) {
    std::string const name = media_fixture_name(e.fixture);
    velmora::media_input in(lib.handle(), lib.index_of(name), lib.session().requests());
    AVFormatContext* ctx = in.format();
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(velmora::mime_type_for_format(ctx->iformat->name, name), e.mime) << name;
    ASSERT_EQ(ctx->nb_streams, e.codecs.size()) << name;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      std::string const codec = velmora::rfc6381_codec_string(*ctx->streams[i]->codecpar);
      EXPECT_EQ(codec.rfind(e.codecs[i], 0), 0u) << name << " stream " << i << ": " << codec;
      if (e.codecs[i] == "avc1.") {
        EXPECT_EQ(codec.size(), 11u) << codec;
      }
    }
    compare_with_file(in, lib.content() / name, name);
  }
}

TEST_F(media_input_test, mpeg_ts_finds_every_stream_from_its_first_frames) {
  // The stream search of MPEG-TS stops when each stream's parameters are
  // known, rather than reading on to guess a frame rate: the streams are
  // what a full probe of the file finds, the frame rate too, and the probe
  // stays short of the 20 video frames the guess would read.
  auto const content = sandbox().path() / "seed" / "content";
  std::filesystem::copy_file(gop_clip("ts"), content / "clip360.ts");
  seeded_library lib(sandbox().path() / "seed");
  struct row {
    std::string name;
    bool check_length;  // the fixture is too small for the 64 KiB reads to tell
  };
  std::vector<row> const rows = {{media_fixture_name(media_fixture::h264_aac_ts), false},
                                 {"clip360.ts", true}};
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    velmora::media_input in(lib.handle(), lib.index_of(r.name), lib.session().requests());
    direct_input direct(lib.content() / r.name);
    ASSERT_STREQ(in.format()->iformat->name, "mpegts");
    EXPECT_EQ(describe_streams(in.format()), describe_streams(direct.ctx));
    EXPECT_EQ(in.format()->duration, direct.ctx->duration);
    for (unsigned i = 0; i < in.format()->nb_streams; ++i) {
      AVStream const* t = in.format()->streams[i];
      AVStream const* d = direct.ctx->streams[i];
      EXPECT_EQ(t->r_frame_rate.num, d->r_frame_rate.num) << "stream " << i;
      EXPECT_EQ(t->r_frame_rate.den, d->r_frame_rate.den) << "stream " << i;
      EXPECT_EQ(t->codecpar->ch_layout.nb_channels, d->codecpar->ch_layout.nb_channels)
          << "stream " << i;
      EXPECT_EQ(t->codecpar->format, d->codecpar->format) << "stream " << i;
    }
    if (!r.check_length) continue;
    // Where the 20th video packet of the file lies.
    std::int64_t twentieth = -1;
    AVPacket* pkt = av_packet_alloc();
    for (int video = 0; video < 20 && av_read_frame(direct.ctx, pkt) >= 0;) {
      if (direct.ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          ++video == 20)
        twentieth = pkt->pos;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_GT(twentieth, 0);
    EXPECT_LT(in.avio().position(), twentieth);
  }
}

TEST_F(media_input_test, external_subtitles_open) {
  seeded_library lib(sandbox().path() / "seed");
  velmora::media_input in(lib.handle(), lib.index_of("subs.srt"), lib.session().requests());
  ASSERT_EQ(in.format()->nb_streams, 1u);
  EXPECT_STREQ(in.format()->iformat->name, "srt");
  EXPECT_EQ(in.format()->streams[0]->codecpar->codec_id, AV_CODEC_ID_SUBRIP);
  EXPECT_EQ(read_packets(in.format()).size(), 2u);
}

TEST_F(media_input_test, a_file_no_demuxer_takes_is_refused) {
  seeded_library lib(sandbox().path() / "seed");
  try {
    velmora::media_input in(lib.handle(), lib.index_of("notes.txt"), lib.session().requests());
    ADD_FAILURE() << "opened as " << in.format()->iformat->name;
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "Failed to open input stream");
  }
}

TEST_F(media_input_test, reads_while_the_torrent_downloads) {
  // A throttled seeder: the input waits for pieces as FFmpeg asks for them.
  lt::settings_pack slow;
  slow.set_int(lt::settings_pack::upload_rate_limit, 128 * 1024);
  seeded_library lib(sandbox().path() / "seed", 16384, slow);
  piece_session down;
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(*lib.info());
  p.save_path = sandbox().sub("down", true);
  // Not queued by the auto-manager: a paused torrent refuses missing pieces.
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::torrent_handle const h = down.ses().add_torrent(std::move(p));
  h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                  static_cast<unsigned short>(lib.session().port())});

  std::string const name = media_fixture_name(media_fixture::h264_aac_mkv);
  int const file = lib.index_of(name);
  ASSERT_FALSE(h.status({}).is_seeding);
  velmora::media_input in(h, file, down.requests());
  compare_with_file(in, lib.content() / name, name);
  std::vector<std::int64_t> progress;
  h.file_progress(progress, lt::torrent_handle::piece_granularity);
  EXPECT_EQ(progress[static_cast<std::size_t>(file)],
            lib.info()->files().file_size(lt::file_index_t{file}));
}

}  // namespace velmora
