/*
 * Decodes text subtitle packets, renders each as WebVTT text and queues it as a cue timed from the
 * session's start. The decoder must be opened before fill_output_context, which copies its header
 * into the encoder. process_packet leaves at most one subtitle in decoded_, and deliver, called
 * directly or through fetch_output_packet, encodes it and takes the mutex only to touch the
 * session. A subtitle that cannot be queued yet stays in decoded_ for another deliver, until the
 * next packet replaces it.
 */
#include "media/adapters/subtitle_adapter.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "media/ffmpeg_error.hpp"
#include "media/streamer/stream_session.hpp"
#include "media/subtitles/text_subtitles.hpp"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace velmora {

namespace {

// Marks a session whose start time is not known yet; no cue time can be computed from it.
constexpr std::int64_t unknown_start = std::numeric_limits<std::int64_t>::max();

}  // namespace

subtitle_adapter::subtitle_adapter(std::mutex& mutex, std::condition_variable& cond,
                                   stream_session& session, std::shared_ptr<spdlog::logger> logger)
    : mutex_(mutex),
      cond_(cond),
      session_(&session),
      logger_(std::move(logger)),
      encoder_(avcodec_find_encoder(AV_CODEC_ID_WEBVTT)),
      text_(text_buffer_size) {
  if (encoder_ == nullptr) throw std::runtime_error("failed to find output codec");
  if (!logger_) throw std::invalid_argument("subtitle_adapter needs a logger");
}

subtitle_adapter::~subtitle_adapter() {
  release_subtitle();
  avcodec_free_context(&encoder_context_);
  avcodec_free_context(&decoder_);
}

// has_subtitle_ tells whether decoded_ owns anything, so repeated calls free it once.
void subtitle_adapter::release_subtitle() noexcept {
  if (has_subtitle_) avsubtitle_free(&decoded_);
  has_subtitle_ = false;
}

int subtitle_adapter::open_input_codec(AVStream* input) {
  stream_index_ = input->index;
  AVCodecID const id = input->codecpar->codec_id;
  AVCodec const* codec = velmora::is_text_subtitle_codec(id) ? avcodec_find_decoder(id) : nullptr;
  if (codec == nullptr) {
    logger_->error("Could not find input codec for subtitles");
    return AVERROR_DECODER_NOT_FOUND;
  }
  avcodec_free_context(&decoder_);
  decoder_ = avcodec_alloc_context3(codec);
  if (decoder_ == nullptr) return AVERROR(ENOMEM);
  if (int r = avcodec_parameters_to_context(decoder_, input->codecpar); r < 0) {
    logger_->error("Could not assign codec parameters to subtitle context - {}",
                   ffmpeg_error_string(r));
    return r;
  }
  // The decoder needs this to convert packet times into the microseconds of decoded_.pts; without
  // it the subtitle would carry no time stamp.
  decoder_->pkt_timebase = input->time_base;
  if (int r = avcodec_open2(decoder_, codec, nullptr); r < 0) {
    logger_->error("Could not open subtitle input codec (error '{}')", ffmpeg_error_string(r));
    return r;
  }
  return 0;
}

// Only the first text stream is tried: if its decoder fails to open, that stream is returned with
// the error.
std::pair<AVStream*, int> subtitle_adapter::open_first_subtitle_stream(
    AVFormatContext* ctx, subtitle_source const* source) {
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE ||
        !velmora::is_text_subtitle_codec(st->codecpar->codec_id))
      continue;
    int const r = open_input_codec(st);
    // open_input_codec has just stored the stream's own index; -1 must replace it afterwards, so
    // that eligible() compares the source instead.
    stream_index_ = -1;
    source_ = source;
    return {st, r};
  }
  return {nullptr, -1};
}

int subtitle_adapter::fill_output_context(AVStream* input) {
  if (decoder_ == nullptr) return AVERROR(EINVAL);
  avcodec_free_context(&encoder_context_);
  encoder_context_ = avcodec_alloc_context3(encoder_);
  if (encoder_context_ == nullptr) {
    logger_->error("Could not allocate an encoding context for subtitles");
    return AVERROR(ENOMEM);
  }
  encoder_context_->time_base = input->time_base;
  // The WebVTT encoder reads the styles of the decoder's ASS header.
  if (decoder_->subtitle_header != nullptr && decoder_->subtitle_header_size > 0) {
    auto const size = static_cast<std::size_t>(decoder_->subtitle_header_size);
    // The encoder context frees its header itself, so it needs its own av_malloc copy rather than
    // the decoder's pointer. The extra zero byte ends the text for readers that treat it as a C
    // string.
    auto* header = static_cast<std::uint8_t*>(av_mallocz(size + 1));
    if (header == nullptr) return AVERROR(ENOMEM);
    std::memcpy(header, decoder_->subtitle_header, size);
    encoder_context_->subtitle_header = header;
    encoder_context_->subtitle_header_size = decoder_->subtitle_header_size;
  }
  if (int r = avcodec_open2(encoder_context_, encoder_, nullptr); r < 0) {
    logger_->error("Could not open output codec (error '{}')", ffmpeg_error_string(r));
    return r;
  }
  return 0;
}

int subtitle_adapter::process_packet(AVStream* input, AVPacket* packet) {
  if (decoder_ == nullptr || packet == nullptr) return AVERROR(EINVAL);
  // A subtitle still waiting from the previous packet is given up here.
  release_subtitle();
  int got = 0;
  int const r = avcodec_decode_subtitle2(decoder_, &decoded_, &got, packet);
  // Running out of memory is the only decoding error passed on to the caller.
  if (r == AVERROR(ENOMEM)) return r;
  if (r < 0 || got == 0) {
    if (got != 0) avsubtitle_free(&decoded_);
    // One bad or empty subtitle costs that cue only.
    logger_->debug("Couldn't decode subtitle in stream {}", input->index);
    return 0;
  }
  // The encoder takes no display delay: it goes into the time stamp.
  if (decoded_.start_display_time != 0 && decoded_.pts != AV_NOPTS_VALUE) {
    // With pts 2000000 us, start 500 ms and end 3000 ms, pts becomes 2500000 and end 2500. The end
    // time is unsigned, so the min keeps it from wrapping when it lies before the start.
    decoded_.pts += std::int64_t{decoded_.start_display_time} * 1000;
    decoded_.end_display_time -= std::min(decoded_.end_display_time, decoded_.start_display_time);
    decoded_.start_display_time = 0;
  }
  has_subtitle_ = true;
  return 0;
}

// The session's choice is either the index of an embedded stream or a separate source. An adapter
// serving a separate file has index -1 and must match by source pointer.
bool subtitle_adapter::eligible() const {
  if (session_ == nullptr) return false;
  if (auto const* index = std::get_if<int>(&session_->subtitle)) return *index == stream_index_;
  auto const& source = std::get<std::shared_ptr<subtitle_source>>(session_->subtitle);
  return stream_index_ < 0 && source.get() == source_;
}

subtitle_adapter::delivery subtitle_adapter::deliver() {
  if (!has_subtitle_) return delivery::nothing;
  if (decoded_.pts == AV_NOPTS_VALUE || encoder_context_ == nullptr) {
    logger_->debug("Subtitle without a time stamp in stream {}", stream_index_);
    release_subtitle();
    return delivery::dropped;
  }
  // Encoding runs before the lock is taken, so others do not wait for it. A subtitle that has to
  // wait is encoded again on the next call.
  int const n =
      avcodec_encode_subtitle(encoder_context_, text_.data(), text_buffer_size, &decoded_);
  if (n < 1) {
    logger_->debug("Subtitle of stream {} gave no text", stream_index_);
    release_subtitle();
    return delivery::dropped;
  }
  delivery result = delivery::waiting;
  {
    std::lock_guard lock(mutex_);
    // eligible() comes first because it also rules out a detached, null session. Returning here
    // keeps decoded_ for a later try.
    if (!eligible() || session_->start_time_us == unknown_start) return delivery::waiting;
    auto& cues = session_->cues;
    if (cues.size() >= max_queued_cues) {
      // A separate file is read on demand: it waits for room. A stream
      // cannot wait for its player: the oldest cue goes.
      if (stream_index_ < 0) return delivery::waiting;
      cues.pop_front();
    }
    // pts is in microseconds, the display time in milliseconds: pts 12500000 with a session start
    // of 10000000 and an end of 2000 ms gives a cue from 2.5 to 4.5 seconds.
    std::int64_t const from = decoded_.pts - session_->start_time_us;
    double const start = static_cast<double>(from) / 1000000.0;
    double const end = start + decoded_.end_display_time / 1000.0;
    // A cue that straddles the session's start is kept and cut: -1.0 to 1.5 becomes 0.0 to 1.5.
    if (end < 0) {
      result = delivery::dropped;
    } else {
      cues.push_back(subtitle_cue{
          std::string(reinterpret_cast<char const*>(text_.data()), static_cast<std::size_t>(n)),
          start < 0 ? 0.0 : start, end});
      result = delivery::queued;
    }
  }
  // Notified after the lock is released, so a woken thread does not block on it at once.
  if (result == delivery::queued) cond_.notify_all();
  release_subtitle();
  return result;
}

// The delivery result is not needed here: a waiting subtitle simply stays in decoded_.
AVPacket* subtitle_adapter::fetch_output_packet() {
  deliver();
  return nullptr;
}

}  // namespace velmora
