/*
 * Swaps a MIME type in place for its transcoded counterpart by exact, case-sensitive comparison,
 * so a type with parameters appended passes through unchanged.
 */
#include "media/formats/transcoded_mime_type.hpp"

namespace velmora {

bool transcoded_mime_type(std::string& mime_type, AVCodecID& codec_id, AVMediaType& media_type) {
  if (mime_type == "audio/x-aiff") {
    mime_type = "audio/aac";
    codec_id = AV_CODEC_ID_AAC;
    media_type = AVMEDIA_TYPE_AUDIO;
    return true;
  }
  if (mime_type == "audio/mp2") {
    mime_type = "audio/mp3";
    codec_id = AV_CODEC_ID_MP3;
    media_type = AVMEDIA_TYPE_AUDIO;
    return false;
  }
  return false;
}

}  // namespace velmora
