#pragma once
// The container a "/stream" reply is written in, and its content type.
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace velmora {

struct output_choice {
  std::string muxer;         // FFmpeg output format name
  std::string content_type;  // the reply's Content-Type
  // The first container "accept" named cannot carry the file's video, and a
  // later one (or MP4) was taken instead.
  bool fell_back = false;
};

// The first row of the format table whose MIME type occurs anywhere in
// "accept" gives the muxer; its content type is the table's type for that
// muxer and the file's name, else the row's own type. Without a match: "mp3"
// ("audio/mp3") for an MP3 input, else "mp4" ("video/mp4"). When the chosen
// muxer cannot carry a video codec of `kept_video`, the next accepted row
// whose muxer can is taken, else "mp4".
output_choice choose_output(std::string_view accept, char const* input_format_name,
                            std::string_view file_name, std::vector<AVCodecID> const& kept_video);

// Whether the FFmpeg muxer of that name can carry a (moving-picture) video
// stream of that codec; false for an unknown muxer.
bool muxer_carries_video(char const* muxer, AVCodecID codec);

}  // namespace velmora
