#pragma once
// Media for the transcoding and subtitle tests, made by the test run with the
// ffmpeg command-line tool (and libavformat for a bitmap subtitle track,
// which ffmpeg cannot draw from text), cached beside the test program.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora::test {

enum class transcode_fixture {
  h264_ac3_51_mkv,  // 4 s, H.264 + AC-3 5.1 at 48 kHz
  sync_ac3_51_mkv,  // 62 s, small H.264 + AC-3 5.1; a 1 kHz burst from 60.0 s
  mp3_44k,          // 5 s MP3, stereo 44.1 kHz (1152-sample frames)
  flac_stereo,      // 3 s FLAC, stereo 44.1 kHz
  aiff_mono,        // 3 s AIFF PCM, mono 22.05 kHz
  aiff_stereo,      // 3 s AIFF PCM, stereo 44.1 kHz
  subtitled_mkv,    // 60 s H.264 + PCM, a bitmap (DVD) track, then a SubRip track
  external_srt,     // a separate SubRip file for the same video
};

// The file name, with its usual extension.
std::string transcode_fixture_name(transcode_fixture f);
// Made on first use; throws when ffmpeg fails.
std::filesystem::path transcode_fixture_path(transcode_fixture f);
std::filesystem::path copy_transcode_fixture(transcode_fixture f,
                                             std::filesystem::path const& folder);

struct subtitle_line {
  double start;
  double end;
  std::string text;
};
// Writes a SubRip file.
void write_subrip(std::filesystem::path const& file, std::vector<subtitle_line> const& lines);
// The cues of the SubRip track inside subtitled_mkv, and of external_srt.
std::vector<subtitle_line> const& embedded_cues();
std::vector<subtitle_line> const& external_cues();

// Decoded audio of one stream of a file, as FFmpeg's own tools see it.
struct decoded_audio {
  int sample_rate = 0;
  int channels = 0;
  std::int64_t samples = 0;  // per channel, after the decoder's own trimming
  double first_time = 0;     // seconds: time stamp of the first frame
  double onset = -1;         // seconds: first sample above the threshold, -1 none
  double peak = 0;           // largest absolute sample
  double video_start = -1;   // seconds: first video time stamp, -1 without video
};
// Samples an AAC stream decodes to beyond those of its input: FFmpeg's
// encoder primes 1024 samples (a fragmented MP4 has no edit list to hide
// them; its time stamps place them before the content) and pads the last
// frame. Lost audio makes it negative; from 1024 on, audio was added.
inline std::int64_t aac_excess(decoded_audio const& aac, decoded_audio const& input) {
  return aac.samples - 1024 - input.samples;
}

// Decodes the first audio stream; onset is looked for at or after
// `onset_after` seconds. Throws when the file does not open.
decoded_audio decode_audio(std::filesystem::path const& file, double onset_threshold = 0.3,
                           double onset_after = 0);

}  // namespace velmora::test
