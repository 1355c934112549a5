#include "media/ffmpeg_error.hpp"

#include <array>

extern "C" {
#include <libavutil/error.h>
}

namespace velmora {

std::string ffmpeg_error_string(int code) {
  std::array<char, 255> buffer{};
  // For an unknown code av_strerror still writes a generic text.
  av_strerror(code, buffer.data(), buffer.size());
  buffer.back() = '\0';
  return buffer.data();
}

}  // namespace velmora
