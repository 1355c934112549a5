#pragma once
// What the "/stream" pipeline does with each stream of the input, decided
// from the stream's codec, the player's "accept" text and the "audio" choice.
// "/ts_offset" asks the same question to find the streams that reach the
// muxer.
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

enum class stream_role {
  discard,      // FFmpeg drops its packets (other audio track, video that cannot pass)
  passthrough,  // copied to the output as it is
  transcode,    // audio the player cannot take: re-encoded to AAC
  subtitle,     // cues for "/subtitle"; nothing reaches the muxer
  skip,         // audio of unknown sample rate: read, but given to nobody
};

struct stream_decision {
  stream_role role = stream_role::discard;
  std::string codec_string;  // the stream's RFC 6381 codec string ("" when none)
};

// One decision per stream, in index order. audio: the audio stream to keep,
// negative for all.
std::vector<stream_decision> plan_streams(AVFormatContext const& input, std::string_view accept,
                                          int audio);

// Streams whose packets go to the muxer (passthrough or transcode).
inline bool reaches_muxer(stream_role r) {
  return r == stream_role::passthrough || r == stream_role::transcode;
}

}  // namespace velmora
