/*
 * Looks a codec up in FFmpeg's descriptor table and counts an unknown id as not text.
 */
#include "media/subtitles/text_subtitles.hpp"

extern "C" {
#include <libavcodec/codec_desc.h>
}

namespace velmora {

bool is_text_subtitle_codec(AVCodecID id) {
  AVCodecDescriptor const* d = avcodec_descriptor_get(id);
  return d != nullptr && d->type == AVMEDIA_TYPE_SUBTITLE &&
         (d->props & AV_CODEC_PROP_TEXT_SUB) != 0;
}

}  // namespace velmora
