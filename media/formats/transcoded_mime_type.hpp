#pragma once
// What to report for a file whose audio the stream pipeline will transcode.
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

namespace velmora {

// "audio/x-aiff" becomes "audio/aac" with codec AAC and media type audio:
// true, and the caller describes that file's audio streams with these values.
// "audio/mp2" becomes "audio/mp3" (codec MP3, audio) but the result is false.
// Any other text stays as it is, the out values are not written: false.
bool transcoded_mime_type(std::string& mime_type, AVCodecID& codec_id, AVMediaType& media_type);

}  // namespace velmora
