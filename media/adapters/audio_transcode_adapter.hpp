#pragma once
// Re-encodes an audio stream the player cannot take (AC-3, FLAC, PCM, ...)
// into AAC-LC stereo: decode, convert to planar float stereo at the
// encoder's rate, re-block into whole encoder frames, encode.
//
// Time stamps come from a sample counter anchored at the first decoded
// frame, so that frame sizes of the input (1152 for MP3, 1536 for AC-3) and
// of the encoder (1024) never drift apart; a gap in the input (a skipped
// corrupt packet) is filled with silence so that audio stays in sync with
// the video. A corrupt packet is skipped; only a failure of the converter or
// the encoder ends the stream.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "media/adapters/stream_adapter.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace velmora {

class audio_transcode_adapter final : public stream_adapter {
 public:
  static constexpr std::int64_t bit_rate = 192000;
  // The rate used when the encoder does not take the input's.
  static constexpr int fallback_sample_rate = 48000;
  // A longer gap in the input is a jump of its clock, not lost audio.
  static constexpr int max_silence_seconds = 10;

  // Throws std::runtime_error when this FFmpeg has no AAC encoder.
  explicit audio_transcode_adapter(std::shared_ptr<spdlog::logger> logger);
  ~audio_transcode_adapter() override;
  audio_transcode_adapter(audio_transcode_adapter const&) = delete;
  audio_transcode_adapter& operator=(audio_transcode_adapter const&) = delete;

  int open_input_codec(AVStream* input) override;
  AVCodec const* output_codec(AVStream* input) override;
  // Opens the encoder (global header when the container wants one) and
  // copies its parameters, AudioSpecificConfig included, to the output.
  int fill_output_context(AVStream* input) override;
  // 0 also for a packet that does not decode (it is skipped); negative only
  // for a failure that makes further audio impossible.
  int process_packet(AVStream* input, AVPacket* packet) override;
  AVPacket* fetch_output_packet() override;
  AVCodecContext* output_codec_context() noexcept override { return encoder_; }
  // Drains the decoder and the converter, encodes the last short frame and
  // flushes the encoder.
  int end_of_input() override;

  // The encoder's sample rate for an input rate.
  static int output_rate_for(AVCodec const& encoder, int input_rate);
  // How often the converter was configured (once per input format).
  int converter_configurations() const noexcept { return configurations_; }

 private:
  struct packet_deleter {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
  };
  using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;

  // Receives every frame the decoder has ready and feeds it on.
  int drain_decoder();
  int take_frame(AVFrame* frame);
  // Configures the converter for the frame's format, if it changed.
  int configure_converter(AVFrame const* frame);
  // Runs the converter (null input: flush) into the FIFO.
  int convert_into_fifo(std::uint8_t const* const* data, int samples);
  int write_silence(std::int64_t samples);
  // Encodes whole frames from the FIFO; `all` also sends the short rest.
  int encode_from_fifo(bool all);
  int send_to_encoder(AVFrame* frame);

  std::shared_ptr<spdlog::logger> logger_;
  AVCodec const* encoder_codec_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  SwrContext* converter_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* decoded_ = nullptr;
  AVFrame* block_ = nullptr;
  packet_ptr current_;
  std::deque<packet_ptr> ready_;
  AVRational input_time_base_{1, 1};

  // The input format the converter is set up for.
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
  int configurations_ = 0;

  // Sample clock in units of 1/output rate: the time of the first decoded
  // frame and the samples given to the encoder since.
  bool anchored_ = false;
  std::int64_t anchor_ = 0;
  std::int64_t encoded_ = 0;
  // Where the input should stand: the time the current input format began
  // (silence added for gaps moves it on) and its input samples since.
  std::int64_t segment_start_ = 0;
  std::int64_t segment_samples_ = 0;
  bool flushed_ = false;
  // The converter's output before it goes into the FIFO, one per channel.
  std::array<std::vector<float>, 2> scratch_;
};

}  // namespace velmora
