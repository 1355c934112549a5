#pragma once
// Which subtitle codecs carry text. Only those become WebVTT cues: bitmap
// codecs (PGS, VobSub, DVB) have no text to give, so they are neither
// listed nor decoded.
#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace velmora {

bool is_text_subtitle_codec(AVCodecID id);

}  // namespace velmora
