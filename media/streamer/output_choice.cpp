#include "media/streamer/output_choice.hpp"

#include <cstring>

#include "media/formats/media_formats.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora {
namespace {

output_choice from_row(media_format const& row, std::string_view file_name) {
  char const* type = mime_type_for_format(row.muxer, file_name);
  // Some rows name no type for a file of another extension ("webm" for an
  // .mkv): the row's own type says what is sent.
  return {row.muxer, type ? type : row.mime_type, false};
}

bool carries_all(char const* muxer, std::vector<AVCodecID> const& video) {
  for (AVCodecID id : video)
    if (!muxer_carries_video(muxer, id)) return false;
  return true;
}

}  // namespace

bool muxer_carries_video(char const* muxer, AVCodecID codec) {
  AVOutputFormat const* f = av_guess_format(muxer, nullptr, nullptr);
  if (f == nullptr) return false;
  // Muxers that declare their codecs answer for themselves (1 yes, 0 no).
  int const r = avformat_query_codec(f, codec, FF_COMPLIANCE_NORMAL);
  if (r >= 0) return r == 1;
  // The others (MPEG-TS, MP3, ...) only name a default codec: a muxer whose
  // default is none or a cover picture (PNG for MP3 and FLAC) carries no video.
  return f->video_codec != AV_CODEC_ID_NONE && f->video_codec != AV_CODEC_ID_PNG;
}

output_choice choose_output(std::string_view accept, char const* input_format_name,
                            std::string_view file_name, std::vector<AVCodecID> const& kept_video) {
  std::vector<media_format const*> accepted;
  for (auto const& row : media_formats)
    if (accept.find(row.mime_type) != std::string_view::npos) accepted.push_back(&row);

  if (accepted.empty()) {
    if (input_format_name != nullptr && std::strncmp(input_format_name, "mp3", 3) == 0)
      return {"mp3", "audio/mp3", false};
    return {"mp4", "video/mp4", false};
  }
  if (carries_all(accepted.front()->muxer, kept_video))
    return from_row(*accepted.front(), file_name);
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    if (!carries_all(accepted[i]->muxer, kept_video)) continue;
    auto c = from_row(*accepted[i], file_name);
    c.fell_back = true;
    return c;
  }
  return {"mp4", "video/mp4", true};
}

}  // namespace velmora
