#pragma once
// What the muxer receives for one input stream of a "/stream" request: the
// same packets retimed (passthrough), re-encoded audio, or nothing but
// subtitle cues. The pipeline owns one adapter per input stream it uses and
// drives every adapter through the same five operations, on the request's
// own thread.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora {

class stream_adapter {
 public:
  virtual ~stream_adapter() = default;

  // Prepares decoding of the input stream: 0 or a negative FFmpeg error.
  virtual int open_input_codec(AVStream* input) = 0;
  // The codec the pipeline creates the output stream with (may be null).
  virtual AVCodec const* output_codec(AVStream* input) = 0;
  // Fills the output side (output_stream's parameters, encoder state): 0 or
  // a negative FFmpeg error.
  virtual int fill_output_context(AVStream* input) = 0;
  // Takes one demuxed packet of the input stream (its data may be moved
  // out): 0 taken, 1 the packet is unusable, negative an FFmpeg error.
  virtual int process_packet(AVStream* input, AVPacket* packet) = 0;
  // The next packet for the muxer, or null. Called after every successful
  // process_packet until it yields null; the muxer's write takes the
  // packet's data, the packet itself stays the adapter's.
  virtual AVPacket* fetch_output_packet() = 0;
  // The adapter's own encoder context, when it encodes (the pipeline sets
  // the global-header flag there); null for adapters that only copy.
  virtual AVCodecContext* output_codec_context() noexcept { return nullptr; }
  // The input has ended: an adapter that holds samples back (an encoder's
  // last frames) releases them; fetch_output_packet then hands them out.
  // 0 or a negative FFmpeg error.
  virtual int end_of_input() { return 0; }

  // Set by the pipeline once it has made the output stream; stays null for
  // adapters that feed no output stream (subtitles).
  AVStream* output_stream = nullptr;
  // Set by the pipeline before fill_output_context: the container wants the
  // codec configuration in its header (an encoder must then be opened with
  // the global-header flag, or the header carries no AudioSpecificConfig).
  bool global_header = false;
  // The decoding time stamp last written for this stream; read and written
  // only by the pipeline.
  std::int64_t last_dts = AV_NOPTS_VALUE;
};

}  // namespace velmora
