#pragma once
// FFmpeg's text for an error code, for log lines. Thread-safe: each call
// builds its own text.
#include <string>

namespace velmora {

// av_strerror into a 255-byte buffer: at most 254 characters.
std::string ffmpeg_error_string(int code);

}  // namespace velmora
