// The pieces asked for at a seek are the ones the seek reads: for MP4 (an
// index from the start) and Matroska (its Cues read at the seek) every read
// from the seek to the stream's first key frame after the target lies in
// the file's head or tail (which an opened input has already) or in the
// spans asked for before and after the seek, and so does that key frame.
// MPEG-TS seeks by a search of time stamps: its probes read where they
// land, and nothing is asked for before; what is read after the search lies
// in the span asked for then or in what the search read already.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/input/seek_prefetch.hpp"
#include "tests/media/media_library.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// What an input opened through the torrent has read or asked for: the
// file's first bytes (the probe) and its last piece.
constexpr std::int64_t head_bytes = 256 * 1024;
constexpr std::int64_t tail_bytes = 256 * 1024;

bool inside(velmora::byte_span s, std::int64_t from, std::int64_t to) {
  return s.length > 0 && from >= s.offset && to <= s.offset + s.length;
}

struct case_row {
  char const* extension;
  double seconds;  // inside a GOP: key frames are at 0, 2, 4, ... s of the clip
  // The seek reads media itself: a search by time stamps where it probes,
  // Matroska on from its last cue point before a target past it.
  bool search;
};

std::vector<case_row> const cases = {
    {"mp4", 3.3, false}, {"mp4", 6.9, false}, {"mp4", 9.5, false},  //
    {"mkv", 3.3, false}, {"mkv", 6.9, false}, {"mkv", 9.5, true},   //
    {"ts", 3.3, true},   {"ts", 6.9, true},   {"ts", 9.5, true},
};

}  // namespace

TEST(seek_prefetch_test, the_spans_hold_what_a_seek_reads_up_to_its_key_frame) {
  for (auto const& c : cases) {
    std::string const name = std::string(c.extension) + " at " + std::to_string(c.seconds);
    SCOPED_TRACE(name);
    logged_input in(gop_clip(c.extension));
    AVFormatContext* ctx = in.ctx;
    std::int64_t const start = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time : 0;
    std::int64_t const target = start + static_cast<std::int64_t>(c.seconds * AV_TIME_BASE);

    velmora::byte_span const before = velmora::seek_reads(*ctx, in.size, target, false);
    // MP4's index is there from the start; the others know after the seek.
    EXPECT_EQ(before.length > 0, std::string(c.extension) == "mp4");
    EXPECT_LE(before.length, velmora::max_seek_window);
    in.reads.clear();
    ASSERT_GE(avformat_seek_file(ctx, -1, 0, target, INT64_MAX, 0), 0);
    auto const searched = in.reads;
    in.reads.clear();
    velmora::byte_span const after = velmora::seek_reads(*ctx, in.size, target, true);
    ASSERT_GT(after.length, 0);

    // Up to the first video key frame, as the stream starts there.
    AVPacket* pkt = av_packet_alloc();
    std::int64_t key_pos = -1, key_end = -1;
    for (int n = 0; n < 10000 && av_read_frame(ctx, pkt) >= 0; ++n) {
      bool const key =
          ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      if (key) {
        key_pos = pkt->pos;
        key_end = pkt->pos + pkt->size;
      }
      av_packet_unref(pkt);
      if (key) break;
    }
    av_packet_free(&pkt);
    ASSERT_GE(key_pos, 0) << "no key frame after the seek";
    // A key frame this far into the file is no head or tail byte.
    ASSERT_GT(key_pos, head_bytes);
    EXPECT_TRUE(inside(before, key_pos, key_end) || inside(after, key_pos, key_end))
        << "key frame [" << key_pos << ", " << key_end << ") before [" << before.offset << ", +"
        << before.length << ") after [" << after.offset << ", +" << after.length << ")";
    auto known = [&](std::int64_t from, std::int64_t to) {
      return to <= head_bytes || from >= in.size - tail_bytes;
    };
    for (auto const& [from, to] : searched)
      EXPECT_TRUE(c.search || known(from, to) || inside(before, from, to))
          << "seek read [" << from << ", " << to << ")";
    ASSERT_FALSE(in.reads.empty());
    for (auto const& [from, to] : in.reads) {
      // A read of the I/O buffer's size may run on past the span's end.
      bool const asked = inside(before, from, from + 1) || inside(after, from, from + 1);
      bool const read_by_search = std::any_of(searched.begin(), searched.end(), [&](auto const& r) {
        return from >= r.first && from < r.second;
      });
      EXPECT_TRUE(known(from, to) || asked || read_by_search)
          << "read [" << from << ", " << to << ") before [" << before.offset << ", +"
          << before.length << ") after [" << after.offset << ", +" << after.length << ")";
    }
  }
}

// The clip runs at 4 Mbit/s: three seconds of it are 1.5 MB. Pieces asked
// for together come in no particular order, so where an index names the key
// frame only about the first fragment's input is asked for; after a search
// (MPEG-TS) the key frame may lie up to a group of pictures further on.
TEST(seek_prefetch_test, an_index_asks_for_a_fragment_and_a_search_for_a_group_of_pictures) {
  struct row {
    char const* extension;
    bool indexed;
  };
  for (auto const& r : {row{"mp4", true}, row{"mkv", true}, row{"ts", false}}) {
    SCOPED_TRACE(r.extension);
    logged_input in(gop_clip(r.extension));
    std::int64_t const window = velmora::seek_window_bytes(*in.ctx, in.size);
    ASSERT_GT(window, velmora::indexed_seek_window) << "the clip's rate is too low to tell";
    std::int64_t const target = 5 * AV_TIME_BASE;
    ASSERT_GE(avformat_seek_file(in.ctx, -1, 0, target, INT64_MAX, 0), 0);
    velmora::byte_span const after = velmora::seek_reads(*in.ctx, in.size, target, true);
    ASSERT_LT(after.offset + window, in.size) << "the span would be cut by the file's end";
    EXPECT_EQ(after.length, r.indexed ? velmora::indexed_seek_window : window);
  }
}

TEST(seek_prefetch_test, nothing_is_asked_without_a_size_or_before_a_seek_without_index) {
  logged_input in(gop_clip("ts"));
  EXPECT_EQ(velmora::seek_reads(*in.ctx, 0, 5 * AV_TIME_BASE, true).length, 0);
  EXPECT_EQ(velmora::seek_reads(*in.ctx, in.size, 5 * AV_TIME_BASE, false).length, 0);
  // After the seek: from the demuxer's place, within the file.
  ASSERT_GE(avformat_seek_file(in.ctx, -1, 0, in.ctx->duration * 2, INT64_MAX, 0), 0);
  velmora::byte_span const end = velmora::seek_reads(*in.ctx, in.size, in.ctx->duration * 2, true);
  EXPECT_LE(end.offset + end.length, in.size);
}

}  // namespace velmora
