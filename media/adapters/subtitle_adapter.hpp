#pragma once
// Turns one text subtitle stream into cues for "/subtitle": decodes each
// packet, re-encodes the subtitle with FFmpeg's WebVTT encoder to get its
// text, and queues {text, start, end} in the stream's registry entry, times
// in seconds from the stream's start. Nothing reaches the muxer.
//
// The adapter takes the streamer's mutex itself whenever it touches the
// entry, also when it serves a separate subtitle file (stream index -1),
// whose reader runs without that mutex. A packet that decodes to nothing is
// skipped; the cue queue is bounded.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "media/adapters/stream_adapter.hpp"

namespace velmora {

struct stream_session;
struct subtitle_source;

class subtitle_adapter final : public stream_adapter {
 public:
  // The most cues an entry holds; a stream whose player does not ask loses
  // its oldest cues, a separate file is read no further until asked.
  static constexpr std::size_t max_queued_cues = 1024;
  static constexpr int text_buffer_size = 16384;

  // What became of a decoded subtitle.
  enum class delivery {
    nothing,  // no subtitle was waiting
    queued,   // a cue went into the entry's queue
    dropped,  // it ended before the stream's start, or could not be encoded
    waiting,  // not now: the start time is unknown, the track is not chosen,
              // or the queue is full; it stays until the next packet
  };

  // Throws std::runtime_error "failed to find output codec" without a
  // WebVTT encoder.
  subtitle_adapter(std::mutex& mutex, std::condition_variable& cond, stream_session& session,
                   std::shared_ptr<spdlog::logger> logger);
  ~subtitle_adapter() override;
  subtitle_adapter(subtitle_adapter const&) = delete;
  subtitle_adapter& operator=(subtitle_adapter const&) = delete;

  // Text subtitle codecs only (AVERROR_DECODER_NOT_FOUND for bitmaps).
  int open_input_codec(AVStream* input) override;
  AVCodec const* output_codec(AVStream*) override { return encoder_; }
  int fill_output_context(AVStream* input) override;
  // 0 also when the packet decodes to nothing (it is skipped).
  int process_packet(AVStream* input, AVPacket* packet) override;
  // Always null; queues the decoded subtitle's cue when it may.
  AVPacket* fetch_output_packet() override;

  // The first text subtitle stream of a separate file, its decoder opened;
  // the adapter then serves `source` (stream index -1). (null, -1) when the
  // file has none.
  std::pair<AVStream*, int> open_first_subtitle_stream(AVFormatContext* ctx,
                                                       subtitle_source const* source);
  // Queues (or drops) the decoded subtitle, if any.
  delivery deliver();
  bool has_pending() const noexcept { return has_subtitle_; }
  int stream_index() const noexcept { return stream_index_; }
  // The entry lets go of this adapter's source (under the streamer's
  // mutex): it queues nothing more.
  void detach() noexcept { session_ = nullptr; }

 private:
  void release_subtitle() noexcept;
  // Under the streamer's mutex: may this adapter's cues go into the entry?
  bool eligible() const;

  std::mutex& mutex_;
  std::condition_variable& cond_;
  stream_session* session_;  // null once detached; guarded by mutex_
  std::shared_ptr<spdlog::logger> logger_;
  AVCodec const* encoder_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVCodecContext* encoder_context_ = nullptr;
  AVSubtitle decoded_{};
  bool has_subtitle_ = false;
  std::vector<std::uint8_t> text_;
  int stream_index_ = 0;
  subtitle_source const* source_ = nullptr;
};

}  // namespace velmora
