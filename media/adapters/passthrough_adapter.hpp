#pragma once
// Hands the input stream's packets to the muxer unchanged but for their time
// base. An optional bitstream filter rewrites them on the way: ADTS AAC (from
// MPEG-TS or .aac files) needs "aac_adtstoasc" before an MP4 muxer can carry
// it, which also yields the AudioSpecificConfig the movie header needs.
#include "media/adapters/stream_adapter.hpp"

extern "C" {
#include <libavcodec/bsf.h>
}

namespace velmora {

class passthrough_adapter final : public stream_adapter {
 public:
  // bitstream_filter: an FFmpeg bitstream filter's name, or null for none.
  explicit passthrough_adapter(char const* bitstream_filter = nullptr);
  ~passthrough_adapter() override;
  passthrough_adapter(passthrough_adapter const&) = delete;
  passthrough_adapter& operator=(passthrough_adapter const&) = delete;

  int open_input_codec(AVStream*) override { return 0; }
  AVCodec const* output_codec(AVStream* input) override;
  // Copies the stream parameters (through the filter, when there is one)
  // with codec tag 0, so the muxer picks its own tag.
  int fill_output_context(AVStream* input) override;
  int process_packet(AVStream* input, AVPacket* packet) override;
  AVPacket* fetch_output_packet() override;

 private:
  // Moves the packet's time stamps from `from` to the output stream's time
  // base; missing time stamps stay missing.
  void retime(AVPacket* packet, AVRational from) const;

  char const* filter_name_;
  AVBSFContext* filter_ = nullptr;
  AVPacket* pending_ = nullptr;  // owned; holds the packet between process and fetch
  bool has_pending_ = false;
};

}  // namespace velmora
