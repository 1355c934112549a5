/*
 * Gives each input stream its role from its codec parameters alone; no packet is read and no state
 * is kept. The first matching test wins: unwanted audio, then codecs that pass, then subtitles,
 * then audio to re-encode. What matches none of them is discarded.
 */
#include "media/streamer/stream_plan.hpp"

#include "media/formats/codec_string.hpp"
#include "media/subtitles/text_subtitles.hpp"

namespace velmora {
namespace {

// Codecs every player of ours takes, whatever "accept" says.
bool always_passes(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H264: return true;
    default: return false;
  }
}

}  // namespace

std::vector<stream_decision> plan_streams(AVFormatContext const& input, std::string_view accept,
                                          int audio) {
  std::vector<stream_decision> plan(input.nb_streams);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    AVCodecParameters const& par = *input.streams[i]->codecpar;
    auto& d = plan[i];
    // With audio = 2, audio streams 1 and 3 go while video stays; an index that names no audio
    // stream drops all audio. These entries keep an empty codec string.
    if (par.codec_type == AVMEDIA_TYPE_AUDIO && audio >= 0 && static_cast<int>(i) != audio) {
      d.role = stream_role::discard;
      continue;
    }
    d.codec_string = rfc6381_codec_string(par);
    // A plain substring search, which would find an empty string in any text, so the emptiness
    // test is needed.
    bool const accepted =
        !d.codec_string.empty() && accept.find(d.codec_string) != std::string_view::npos;
    if (accepted || always_passes(par.codec_id)) {
      d.role = stream_role::passthrough;
    } else if (par.codec_type == AVMEDIA_TYPE_SUBTITLE) {
      // Bitmap subtitles have no text for cues.
      d.role = is_text_subtitle_codec(par.codec_id) ? stream_role::subtitle : stream_role::discard;
    } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
      d.role = par.sample_rate != 0 ? stream_role::transcode : stream_role::skip;
    } else {
      d.role = stream_role::discard;
    }
  }
  return plan;
}

}  // namespace velmora
