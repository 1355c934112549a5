/*
 * Turns packets of one audio stream into stereo AAC packets. Each packet is decoded, its frames
 * are converted to the encoder's format and rate, collected in a FIFO, cut into blocks of the
 * encoder's frame size and encoded into ready_, from which fetch_output_packet() hands them out.
 * open_input_codec() must come before fill_output_context(), and both before the first packet;
 * end_of_input() empties every stage at the end. Output timestamps are counted in samples from an
 * anchor taken from the input, with gaps filled by silence.
 */
#include "media/adapters/audio_transcode_adapter.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <vector>

#include "media/ffmpeg_error.hpp"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace velmora {

namespace {

// Planar: each channel has its own buffer, which is why the scratch space and the silence are
// passed as two planes.
constexpr AVSampleFormat encoder_format = AV_SAMPLE_FMT_FLTP;
constexpr int output_channels = 2;
// FIFO room reserved up front; it grows when a frame brings more.
constexpr int initial_fifo_samples = 8192;
// Samples written into the FIFO at once when filling a gap.
constexpr int silence_chunk = 4096;

AVChannelLayout stereo_layout() {
  AVChannelLayout l{};
  av_channel_layout_default(&l, output_channels);
  return l;
}

// The frame's channel layout; a layout without channel names (some PCM
// inputs) is taken as the usual one for its channel count.
AVChannelLayout layout_of(AVFrame const* frame) {
  AVChannelLayout l{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
      av_channel_layout_check(&frame->ch_layout) == 0)
    av_channel_layout_default(&l, frame->ch_layout.nb_channels);
  else
    av_channel_layout_copy(&l, &frame->ch_layout);
  return l;
}

// Running out of memory is the one decoding error that ends the stream; others lose only the audio
// concerned.
bool fatal(int code) { return code == AVERROR(ENOMEM); }

}  // namespace

audio_transcode_adapter::audio_transcode_adapter(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)),
      encoder_codec_(avcodec_find_encoder(AV_CODEC_ID_AAC)),
      decoded_(av_frame_alloc()),
      block_(av_frame_alloc()) {
  if (!logger_) throw std::invalid_argument("audio_transcode_adapter needs a logger");
  // The destructor does not run when a constructor throws, so the frames are freed by hand before
  // each throw from here on.
  if (decoded_ == nullptr || block_ == nullptr) {
    av_frame_free(&decoded_);
    av_frame_free(&block_);
    throw std::bad_alloc();
  }
  if (encoder_codec_ == nullptr) {
    av_frame_free(&decoded_);
    av_frame_free(&block_);
    throw std::runtime_error("no AAC encoder in this FFmpeg");
  }
}

audio_transcode_adapter::~audio_transcode_adapter() {
  swr_free(&converter_);
  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
  av_frame_free(&decoded_);
  av_frame_free(&block_);
  avcodec_free_context(&decoder_);
  avcodec_free_context(&encoder_);
  av_channel_layout_uninit(&in_layout_);
}

// Keeps the input rate when the encoder lists it or has no list, so that 44100 stays 44100; a rate
// missing from the list, such as 192000 for AAC, becomes fallback_sample_rate.
int audio_transcode_adapter::output_rate_for(AVCodec const& encoder, int input_rate) {
  if (encoder.supported_samplerates == nullptr)
    return input_rate > 0 ? input_rate : fallback_sample_rate;
  for (int const* r = encoder.supported_samplerates; *r != 0; ++r)
    if (*r == input_rate) return input_rate;
  return fallback_sample_rate;
}

int audio_transcode_adapter::open_input_codec(AVStream* input) {
  AVCodec const* codec = avcodec_find_decoder(input->codecpar->codec_id);
  if (codec == nullptr) {
    logger_->error("Could not find audio input codec");
    return AVERROR_DECODER_NOT_FOUND;
  }
  avcodec_free_context(&decoder_);
  decoder_ = avcodec_alloc_context3(codec);
  if (decoder_ == nullptr) return AVERROR(ENOMEM);
  if (int r = avcodec_parameters_to_context(decoder_, input->codecpar); r < 0) return r;
  decoder_->pkt_timebase = input->time_base;
  // Kept for take_frame(), which converts frame timestamps from this base into output samples.
  input_time_base_ = input->time_base;
  if (int r = avcodec_open2(decoder_, codec, nullptr); r < 0) {
    logger_->error("Could not open audio input codec (error '{}')", ffmpeg_error_string(r));
    return r;
  }
  return 0;
}

AVCodec const* audio_transcode_adapter::output_codec(AVStream*) { return encoder_codec_; }

int audio_transcode_adapter::fill_output_context(AVStream* input) {
  if (output_stream == nullptr || decoder_ == nullptr) return AVERROR(EINVAL);
  avcodec_free_context(&encoder_);
  encoder_ = avcodec_alloc_context3(encoder_codec_);
  if (encoder_ == nullptr) return AVERROR(ENOMEM);
  int const rate = output_rate_for(*encoder_codec_, input->codecpar->sample_rate);
  encoder_->sample_fmt = encoder_format;
  encoder_->sample_rate = rate;
  encoder_->bit_rate = bit_rate;
  // One tick is one output sample, so the sample counts anchor_ and encoded_ serve directly as
  // timestamps.
  encoder_->time_base = AVRational{1, rate};
  AVChannelLayout const stereo = stereo_layout();
  if (int r = av_channel_layout_copy(&encoder_->ch_layout, &stereo); r < 0) return r;
  // Has to be set before the encoder is opened, since that is when it decides whether its
  // configuration goes into extradata.
  if (global_header) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = avcodec_open2(encoder_, encoder_codec_, nullptr); r < 0) {
    logger_->error("Could not open AAC encoder (error '{}')", ffmpeg_error_string(r));
    return r;
  }
  // What is encoded is what is declared: stereo, the encoder's frame size
  // and its AudioSpecificConfig.
  if (int r = avcodec_parameters_from_context(output_stream->codecpar, encoder_); r < 0) return r;
  output_stream->time_base = encoder_->time_base;

  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
  fifo_ = av_audio_fifo_alloc(encoder_format, output_channels, initial_fifo_samples);
  if (fifo_ == nullptr) return AVERROR(ENOMEM);
  return 0;
}

// Makes converter_ fit the frame, rebuilding it when sample format, rate or layout changed in
// mid-stream. Needs the opened encoder for the target rate and, once a converter exists, the FIFO
// for its remaining samples.
int audio_transcode_adapter::configure_converter(AVFrame const* frame) {
  AVChannelLayout layout = layout_of(frame);
  bool const same = converter_ != nullptr && in_format_ == frame->format &&
                    in_rate_ == frame->sample_rate &&
                    av_channel_layout_compare(&layout, &in_layout_) == 0;
  if (same) {
    av_channel_layout_uninit(&layout);
    return 0;
  }
  if (converter_ != nullptr) {
    // What the old converter still holds belongs before the new format.
    if (int r = convert_into_fifo(nullptr, 0); r < 0) {
      av_channel_layout_uninit(&layout);
      return r;
    }
    swr_free(&converter_);
  }
  // The sample clock goes on from where the previous format ended.
  if (in_rate_ > 0) segment_start_ += av_rescale(segment_samples_, encoder_->sample_rate, in_rate_);
  // Counts at the new input rate from here, so the old count was rescaled with the old in_rate_
  // first: 44100 samples at 44100 Hz add 48000 to segment_start_ when the encoder runs at 48000.
  segment_samples_ = 0;
  av_channel_layout_uninit(&in_layout_);
  // A plain struct copy that hands over ownership, so layout must not be uninitialised after this.
  in_layout_ = layout;
  in_format_ = frame->format;
  in_rate_ = frame->sample_rate;

  AVChannelLayout stereo = stereo_layout();
  int r =
      swr_alloc_set_opts2(&converter_, &stereo, encoder_format, encoder_->sample_rate, &in_layout_,
                          static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
  if (r >= 0) r = swr_init(converter_);
  if (r < 0) {
    logger_->error("Error initializing sample convertion, {}", ffmpeg_error_string(r));
    // Leaves converter_ null, so a later frame of the same format is not mistaken for one already
    // configured.
    swr_free(&converter_);
    return r;
  }
  ++configurations_;
  return 0;
}

// Converts samples of input and appends the result to the FIFO. Null data with 0 samples drains
// what the resampler still holds back.
int audio_transcode_adapter::convert_into_fifo(std::uint8_t const* const* data, int samples) {
  // An upper bound that includes samples buffered by the resampler; swr_convert() may deliver
  // fewer, and only those are written.
  int const room = swr_get_out_samples(converter_, samples);
  if (room < 0) return room;
  if (room == 0) return 0;
  if (static_cast<int>(scratch_[0].size()) < room) {
    scratch_[0].resize(static_cast<std::size_t>(room));
    scratch_[1].resize(static_cast<std::size_t>(room));
  }
  std::array<std::uint8_t*, output_channels> out = {
      reinterpret_cast<std::uint8_t*>(scratch_[0].data()),
      reinterpret_cast<std::uint8_t*>(scratch_[1].data())};
  int const converted =
      swr_convert(converter_, out.data(), room, const_cast<std::uint8_t const**>(data), samples);
  if (converted < 0) {
    logger_->error("Error converting samples {}", ffmpeg_error_string(converted));
    return converted;
  }
  if (converted == 0) return 0;
  int const written = av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out.data()), converted);
  return written < 0 ? written : 0;
}

// Also moves segment_start_ on by what was written, so the next frame is expected after the
// silence and the same gap is not filled twice.
int audio_transcode_adapter::write_silence(std::int64_t samples) {
  std::vector<float> const zeros(silence_chunk, 0.0f);
  std::array<void*, output_channels> planes = {const_cast<float*>(zeros.data()),
                                               const_cast<float*>(zeros.data())};
  while (samples > 0) {
    int const n = static_cast<int>(std::min<std::int64_t>(samples, silence_chunk));
    int const w = av_audio_fifo_write(fifo_, planes.data(), n);
    if (w < 0) return w;
    samples -= n;
    segment_start_ += n;
  }
  return 0;
}

// Places one decoded frame on the output clock, fills a gap before it, then converts and encodes.
// The converter is configured first because the gap calculation divides by in_rate_.
int audio_transcode_adapter::take_frame(AVFrame* frame) {
  if (int r = configure_converter(frame); r < 0) return r;
  int const out_rate = encoder_->sample_rate;
  std::int64_t const ts =
      frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  if (ts != AV_NOPTS_VALUE) {
    std::int64_t const at = av_rescale_q(ts, input_time_base_, AVRational{1, out_rate});
    if (!anchored_) {
      anchored_ = true;
      anchor_ = at;
      segment_start_ = at;
    } else {
      // Where this frame should begin if nothing was lost before it.
      std::int64_t const expected =
          segment_start_ + av_rescale(segment_samples_, out_rate, in_rate_);
      // With 44100 Hz in, 48000 out, a segment starting at 0 and 44100 samples taken, 48000 is
      // expected; a frame at 52800 leaves a gap of 4800.
      std::int64_t const gap = at - expected;
      // Differences up to a hundredth of a second, 480 samples at 48000, are ignored, and so are
      // negative ones: overlapping audio is simply appended.
      if (gap > out_rate / 100) {
        if (gap <= std::int64_t{out_rate} * max_silence_seconds) {
          logger_->debug("Filling {} missing audio samples with silence", gap);
          if (int r = write_silence(gap); r < 0) return r;
        } else {
          // A jump, not a loss: the clock follows the input.
          anchor_ += gap;
          // Both move together: anchor_ shifts the timestamps of blocks encoded from now on, and
          // segment_start_ keeps the next frame from showing the same jump again.
          segment_start_ += gap;
        }
      }
    }
  } else if (!anchored_) {
    // A first frame without a timestamp starts the clock at zero; later ones without one just
    // follow the audio before them.
    anchored_ = true;
    anchor_ = 0;
    segment_start_ = 0;
  }
  if (int r = convert_into_fifo(const_cast<std::uint8_t const* const*>(frame->extended_data),
                                frame->nb_samples);
      r < 0)
    return r;
  // In input samples, unlike segment_start_, and added only after the gap check, which needs the
  // count up to this frame.
  segment_samples_ += frame->nb_samples;
  return encode_from_fifo(false);
}

int audio_transcode_adapter::drain_decoder() {
  for (;;) {
    int r = avcodec_receive_frame(decoder_, decoded_);
    // Wanting more input and having reached the end are both normal ways to finish.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) {
      if (fatal(r)) return r;
      logger_->warn("Skipping audio that does not decode: {}", ffmpeg_error_string(r));
      return 0;
    }
    r = take_frame(decoded_);
    // Before the error check, so the frame's buffers are released on either path.
    av_frame_unref(decoded_);
    if (r < 0) return r;
  }
}

// Encodes one block and moves every finished packet to ready_; one block may yield none or
// several. A null frame starts the encoder's flush, which brings out its delayed packets.
int audio_transcode_adapter::send_to_encoder(AVFrame* frame) {
  int r = avcodec_send_frame(encoder_, frame);
  if (r < 0 && r != AVERROR_EOF) {
    logger_->error("Error encoding audio frame {}", ffmpeg_error_string(r));
    return r;
  }
  for (;;) {
    packet_ptr p(av_packet_alloc());
    if (!p) return AVERROR(ENOMEM);
    r = avcodec_receive_packet(encoder_, p.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) {
      logger_->error("Error receiving encoded audio {}", ffmpeg_error_string(r));
      return r;
    }
    ready_.push_back(std::move(p));
  }
}

// Encodes full blocks and leaves the rest for later unless all is set. With 2500 samples and a
// frame size of 1024, two blocks go out and 452 samples stay; with all they form a short third
// block.
int audio_transcode_adapter::encode_from_fifo(bool all) {
  int const frame_size = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
  for (;;) {
    int const available = av_audio_fifo_size(fifo_);
    int const n = std::min(available, frame_size);
    if (n == 0 || (n < frame_size && !all)) return 0;
    // The encoder may still hold a reference to the previous block's data, so each round drops
    // ours and gets a new buffer instead of overwriting.
    av_frame_unref(block_);
    block_->nb_samples = n;
    block_->format = encoder_format;
    block_->sample_rate = encoder_->sample_rate;
    if (int r = av_channel_layout_copy(&block_->ch_layout, &encoder_->ch_layout); r < 0) return r;
    if (int r = av_frame_get_buffer(block_, 0); r < 0) return r;
    if (int r = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(block_->data), n); r < n)
      return r < 0 ? r : AVERROR_BUG;
    // From an anchor of 0, blocks of 1024 get 0, 1024, 2048, with no gaps whatever the input's
    // timestamps jitter.
    block_->pts = anchor_ + encoded_;
    encoded_ += n;
    if (int r = send_to_encoder(block_); r < 0) return r;
  }
}

// Success does not mean that output is ready: packets wait in ready_, and a short input may only
// fill the FIFO.
int audio_transcode_adapter::process_packet(AVStream*, AVPacket* packet) {
  if (decoder_ == nullptr || encoder_ == nullptr || packet == nullptr) return AVERROR(EINVAL);
  int const r = avcodec_send_packet(decoder_, packet);
  if (r < 0) {
    if (fatal(r)) return r;
    // One damaged packet costs its own audio only; the gap is filled with
    // silence when the next frame comes.
    logger_->warn("Error decoding packet {}", ffmpeg_error_string(r));
    return 0;
  }
  return drain_decoder();
}

int audio_transcode_adapter::end_of_input() {
  if (flushed_ || decoder_ == nullptr || encoder_ == nullptr) return 0;
  // Set before the work, so a second call does nothing even when this one fails.
  flushed_ = true;
  // The stages are emptied in the order the audio flows, each feeding the next: decoder,
  // converter, FIFO, then the encoder. Another order would leave the tail of an earlier stage
  // behind.
  if (avcodec_send_packet(decoder_, nullptr) >= 0)
    if (int r = drain_decoder(); r < 0) return r;
  if (converter_ != nullptr)
    if (int r = convert_into_fifo(nullptr, 0); r < 0) return r;
  if (int r = encode_from_fifo(true); r < 0) return r;
  return send_to_encoder(nullptr);
}

AVPacket* audio_transcode_adapter::fetch_output_packet() {
  if (ready_.empty() || output_stream == nullptr) return nullptr;
  // current_ keeps ownership, so the returned pointer is valid until a later call replaces it and
  // the caller must not free it.
  current_ = std::move(ready_.front());
  ready_.pop_front();
  AVPacket* p = current_.get();
  // The stream's time base is read anew for each packet, because a muxer may change it when it
  // writes its header.
  av_packet_rescale_ts(p, encoder_->time_base, output_stream->time_base);
  p->stream_index = output_stream->index;
  p->pos = -1;
  return p;
}

}  // namespace velmora
