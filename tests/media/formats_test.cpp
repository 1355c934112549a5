// Format naming, transcode substitution, RFC 6381 codec strings and FFmpeg
// error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "media/ffmpeg_error.hpp"
#include "media/formats/codec_string.hpp"
#include "media/formats/media_formats.hpp"
#include "media/formats/transcoded_mime_type.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace velmora {

namespace {

// Turns the null of a failed lookup into a printable word, since building a std::string from null
// is undefined. The table can then hold "(none)" as an ordinary expected value.
std::string mime(char const* format, std::string_view file) {
  char const* m = mime_type_for_format(format, file);
  return m ? m : "(none)";
}

}  // namespace

TEST(media_formats, mime_type_for_format_table) {
  // The format name picks the family and the file's extension, compared without regard to case,
  // picks among that family's rows. So "a.3G2" in the mov family gives video/3gpp2, while "noext"
  // falls back to that family's video/mp4. A row that demands an extension has no such fallback.
  struct row {
    char const* format;
    char const* file;
    char const* mime;
  } const rows[] = {
      // Input format names are comma lists that start with the family.
      {"matroska,webm", "a.WEBM", "video/webm"},
      {"matroska,webm", "a.weba", "audio/webm"},
      {"matroska,webm", "a.mkv", "video/x-matroska"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "a.m4a", "audio/mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "a.mp4", "video/mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "a.mov", "video/quicktime"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "a.3gp", "video/3gpp"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "a.3G2", "video/3gpp2"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "noext", "video/mp4"},
      // Output names matched through the muxer column.
      {"mp3", "a.mkv", "audio/mpeg"},
      {"mp4", "a.mkv", "video/mp4"},
      {"mp4", "a.m4a", "audio/mp4"},
      {"matroska", "x.avi", "video/x-matroska"},
      {"webm", "a.webm", "video/webm"},
      // Rows that demand an extension the file lacks.
      {"webm", "a.mkv", "(none)"},
      {"3gp", "a.mp4", "(none)"},
      {"oga", "a.ogg", "(none)"},
      {"oga", "a.oga", "audio/ogg"},
      // A prefix match: "mpegts" already matches the "mpeg" row.
      {"mpegts", "a.ts", "video/mpeg"},
      {"mpeg", "a.mpg", "video/mpeg"},
      {"ogg", "a.ogx", "application/ogg"},
      {"ogg", "a.ogg", "video/ogg"},
      {"ogg", "a.OGA", "audio/ogg"},
      {"aac", "a.aac", "audio/mp4"},
      {"flac", "a.flac", "audio/flac"},
      {"wav", "a.wav", "audio/x-wav"},
      {"aiff", "a.aif", "audio/x-aiff"},
      {"ac3", "a", "audio/ac3"},
      {"dts", "a", "audio/vnd.dts"},
      {"avi", "a.avi", "video/x-msvideo"},
      {"h264", "a.264", "video/h264"},
      {"h263", "a", "video/h263"},
      {"m4v", "a", "video/x-m4v"},
      // Without a "." or ending in one: an empty extension.
      {"matroska,webm", "webm", "video/x-matroska"},
      {"matroska,webm", "a.", "video/x-matroska"},
      {"mov,mp4,m4a", "m4a", "video/mp4"},
      // The extension is what follows the last ".".
      {"matroska,webm", "a.webm.mkv", "video/x-matroska"},
      // Names too short for a family, and unknown names.
      {"mp", "a.mp3", "(none)"},
      {"ma", "a.mkv", "(none)"},
      {"srt", "a.srt", "(none)"},
      {"concat", "a.ffconcat", "(none)"},
      {"hls", "a.m3u8", "(none)"},
      {"", "a.mp4", "(none)"},
  };
  for (auto const& r : rows) EXPECT_EQ(mime(r.format, r.file), r.mime) << r.format << " " << r.file;
  // A null format is a permitted argument and gives null, just as an unknown name does.
  EXPECT_EQ(mime_type_for_format(nullptr, "a.mp4"), nullptr);
}

TEST(media_formats, table_rows_name_their_own_mime_type) {
  // Each row's muxer with the row's own extension finds a row of the same
  // MIME family: the pipeline names its output through this lookup.
  ASSERT_EQ(media_formats.size(), 25u);
  // A row without an extension of its own is looked up as "x.bin", so it has to be found through
  // its muxer name alone.
  for (auto const& row : media_formats) {
    std::string const file = std::string("x.") + (row.extension ? row.extension : "bin");
    EXPECT_NE(mime_type_for_format(row.muxer, file), nullptr) << row.muxer;
  }
  // Both ends of the table are pinned because row order decides the result when a format name
  // matches several rows, as "mpegts" does with the earlier "mpeg" row.
  EXPECT_STREQ(media_formats.front().demuxer, "mp2");
  EXPECT_STREQ(media_formats.back().mime_type, "audio/x-aiff");
}

TEST(media_formats, transcoded_mime_type_substitutions) {
  // The return value and the writing of the arguments are separate facts, so each has its column:
  // audio/mp2 gets a new MIME type, codec and media type although the call returns false. Matching
  // is case-sensitive, as the upper-case row shows.
  struct row {
    char const* in;
    char const* out;
    bool result;
    bool writes;
    AVCodecID codec;
  } const rows[] = {
      {"audio/x-aiff", "audio/aac", true, true, AV_CODEC_ID_AAC},
      {"audio/mp2", "audio/mp3", false, true, AV_CODEC_ID_MP3},
      {"audio/mpeg", "audio/mpeg", false, false, AV_CODEC_ID_NONE},
      {"video/mp4", "video/mp4", false, false, AV_CODEC_ID_NONE},
      {"AUDIO/X-AIFF", "AUDIO/X-AIFF", false, false, AV_CODEC_ID_NONE},
      {"", "", false, false, AV_CODEC_ID_NONE},
  };
  for (auto const& r : rows) {
    std::string m = r.in;
    // Codec and type start from values that no substitution writes, so a call that should leave
    // its arguments alone can be told from one that sets them.
    AVCodecID codec = AV_CODEC_ID_NONE;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    EXPECT_EQ(transcoded_mime_type(m, codec, type), r.result) << r.in;
    EXPECT_EQ(m, r.out) << r.in;
    EXPECT_EQ(codec, r.codec) << r.in;
    EXPECT_EQ(type, r.writes ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_UNKNOWN) << r.in;
  }
}

namespace {

// Profile and level are FFmpeg's own numbers. An empty extradata stands for a stream that carries
// none.
struct codec_case {
  AVCodecID codec;
  int profile;
  int level;
  std::vector<std::uint8_t> extradata;
  char const* expected;
};

// Builds the parameters by hand, so no media file or decoder is needed. The string is a copy of
// its own and outlives the parameters, which are freed before the return.
std::string codec_string(codec_case const& c) {
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_id = c.codec;
  par->profile = c.profile;
  par->level = c.level;
  // The buffer must come from FFmpeg's allocator because avcodec_parameters_free releases it along
  // with the parameters. FFmpeg's bit readers may read past the end, hence the zeroed padding,
  // which extradata_size must not count. Without extradata the pointer stays null and the size 0.
  if (!c.extradata.empty()) {
    par->extradata =
        static_cast<std::uint8_t*>(av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(c.extradata.begin(), c.extradata.end(), par->extradata);
    par->extradata_size = static_cast<int>(c.extradata.size());
  }
  std::string s = rfc6381_codec_string(*par);
  avcodec_parameters_free(&par);
  return s;
}

}  // namespace

// For AAC the object type comes from the first five bits of the extradata: 0x12 0x10 starts with
// 00010, which is 2. Five set bits are an escape, and the next six are added to 32: 0xF8 0x60
// gives 32 + 3 = 35. When the extradata is too short or absent, the profile plus one is used, so 4
// becomes 5; with no profile either, the string ends at "mp4a.40".
TEST(media_formats, rfc6381_codec_strings) {
  // FFmpeg gives an unknown profile and an unknown level the same value, so one constant serves
  // both columns.
  int const unknown = FF_PROFILE_UNKNOWN;
  // H.264 strings are three hex bytes: profile, constraint flags, level. 100 and 31 give 64, 00,
  // 1f; the constrained and intra profiles carry a flag above the low byte, which moves into the
  // middle as 40 or 10. The MPEG-2 and MPEG-4 rows join profile and level into one decimal number,
  // profile * 16 + level: 4 and 8 give 72, 15 and 5 give 245.
  codec_case const rows[] = {
      {AV_CODEC_ID_H264, 100, 31, {}, "avc1.64001f"},
      {AV_CODEC_ID_H264, FF_PROFILE_H264_CONSTRAINED_BASELINE, 30, {}, "avc1.42401e"},
      {AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH_444_INTRA, 51, {}, "avc1.f41033"},
      {AV_CODEC_ID_H264, 77, 40, {}, "avc1.4d0028"},
      // Profile or level FFmpeg could not tell: no string at all.
      {AV_CODEC_ID_H264, unknown, 31, {}, ""},
      {AV_CODEC_ID_H264, 100, FF_LEVEL_UNKNOWN, {}, ""},
      {AV_CODEC_ID_MPEG2VIDEO, 4, 8, {}, "m2v1.20.72"},
      {AV_CODEC_ID_MPEG2VIDEO, unknown, unknown, {}, ""},
      {AV_CODEC_ID_MPEG4, 15, 5, {}, "mp4v.20.245"},
      {AV_CODEC_ID_MPEG4, 0, 3, {}, "mp4v.20.3"},
      {AV_CODEC_ID_MPEG4, unknown, unknown, {}, ""},
      {AV_CODEC_ID_H263, unknown, unknown, {}, "s263"},
      {AV_CODEC_ID_H263P, unknown, unknown, {}, "s263"},
      {AV_CODEC_ID_H263I, unknown, unknown, {}, "s263"},
      {AV_CODEC_ID_VP3, unknown, unknown, {}, "theora"},
      {AV_CODEC_ID_THEORA, unknown, unknown, {}, "theora"},
      {AV_CODEC_ID_VP8, unknown, unknown, {}, "vp8"},
      {AV_CODEC_ID_VP9, 0, 30, {}, "vp9"},
      {AV_CODEC_ID_HEVC, 1, 93, {}, "hev1"},
      {AV_CODEC_ID_MP2, unknown, unknown, {}, "mp3"},
      {AV_CODEC_ID_MP3, unknown, unknown, {}, "mp3"},
      {AV_CODEC_ID_AAC, 1, unknown, {0x12, 0x10}, "mp4a.40.2"},
      // ADTS (no usable AudioSpecificConfig): the profile from its header.
      {AV_CODEC_ID_AAC, 1, unknown, {0x12}, "mp4a.40.2"},
      {AV_CODEC_ID_AAC, 1, unknown, {}, "mp4a.40.2"},
      {AV_CODEC_ID_AAC, 4, unknown, {}, "mp4a.40.5"},
      {AV_CODEC_ID_AAC, unknown, unknown, {}, "mp4a.40"},
      {AV_CODEC_ID_AAC, unknown, unknown, {0xF8, 0x60}, "mp4a.40.35"},
      {AV_CODEC_ID_AAC, unknown, unknown, {0x2B, 0x92, 0x08}, "mp4a.40.5"},
      {AV_CODEC_ID_AC3, unknown, unknown, {}, "ac-3"},
      {AV_CODEC_ID_DTS, unknown, unknown, {}, "dtsc"},
      {AV_CODEC_ID_VORBIS, unknown, unknown, {}, "vorbis"},
      {AV_CODEC_ID_FLAC, unknown, unknown, {}, "flac"},
      {AV_CODEC_ID_ALAC, unknown, unknown, {}, "alac"},
      {AV_CODEC_ID_OPUS, unknown, unknown, {}, "opus"},
      // Others: the first MIME type of FFmpeg's codec descriptor, if any.
      {AV_CODEC_ID_PNG, unknown, unknown, {}, "image/png"},
      {AV_CODEC_ID_MJPEG, unknown, unknown, {}, "image/jpeg"},
      {AV_CODEC_ID_PCM_S16LE, unknown, unknown, {}, ""},
      {AV_CODEC_ID_NONE, unknown, unknown, {}, ""},
  };
  for (auto const& r : rows)
    EXPECT_EQ(codec_string(r), r.expected) << avcodec_get_name(r.codec) << " " << r.profile;
}

TEST(ffmpeg_error, texts) {
  EXPECT_EQ(ffmpeg_error_string(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(ffmpeg_error_string(AVERROR_EOF), "End of file");
  EXPECT_EQ(ffmpeg_error_string(AVERROR_INVALIDDATA), "Invalid data found when processing input");
  // A code without a known text still yields a message that names the number.
  EXPECT_EQ(ffmpeg_error_string(-416), "Error number -416 occurred");
  EXPECT_LE(ffmpeg_error_string(-123456789).size(), 254u);
  // Zero is not an error, but the caller must still get some text.
  EXPECT_FALSE(ffmpeg_error_string(0).empty());
}

// Half of the threads ask for one text and half for the other, so a buffer shared between calls
// would show up as a thread reading the wrong text.
TEST(ffmpeg_error, concurrent_calls_each_get_their_own_text) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and separate ints can be written at the same time
  // without a lock.
  std::vector<int> bad(8, 0);
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &bad] {
      int const code = (t % 2) ? AVERROR(ENOENT) : AVERROR_EOF;
      std::string const want = (t % 2) ? "No such file or directory" : "End of file";
      for (int i = 0; i < 2000; ++i)
        if (ffmpeg_error_string(code) != want) ++bad[t];
    });
  // Joining comes before the counts are read: it makes the threads' writes visible here, and
  // destroying a thread that is still joinable would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace velmora
