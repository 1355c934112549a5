#pragma once
// The codec string of one stream as RFC 6381 writes it in the "codecs"
// parameter of a MIME type ("avc1.64001f", "mp4a.40.2", ...).
#include <string>

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace velmora {

// Empty when no string is known for the codec, and for a profile or level
// FFmpeg could not determine (a string built from those would be garbage).
std::string rfc6381_codec_string(AVCodecParameters const& par);

}  // namespace velmora
