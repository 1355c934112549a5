#pragma once
// Where a stream begins after a seek. A demuxer may land between two key
// frames (MPEG-TS seeks by time stamps, not by an index), and a decoder
// refuses a stream whose first video frame is no key frame. So, after a
// seek, each video stream that reaches the muxer is cut until its first key
// frame (and the frames that open GOP references before it); the first such
// key frame is the stream's start, and the muxed audio before its time is
// dropped. Packets of other streams (subtitles, unused tracks) and audio
// read before the start is known are held until then.
//
// "/stream" and "/ts_offset" use the same rule, so the offset the player
// adds to its clock is the time the stream really starts at.
//
// One owner's thread only. Held packets are bounded: past `max_held` the
// gate stops waiting for the start and lets them through as they are.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/streamer/stream_plan.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

class seek_start {
 public:
  // Packets held while the start is unknown: about a minute of AAC audio.
  static constexpr std::size_t max_held = 4096;

  // Lets every packet pass as it comes (a stream from the file's start).
  seek_start() = default;
  // After a seek in `input`; `plan` says which streams reach the muxer.
  seek_start(AVFormatContext const& input, std::span<stream_decision const> plan);
  ~seek_start();
  seek_start(seek_start&&) noexcept;
  seek_start& operator=(seek_start&&) noexcept;

  // Takes one demuxed packet: its data is moved out, `packet` is left blank.
  void push(AVPacket* packet);
  // The input ended: the packets still held are released as they are.
  void end_of_input();
  // Moves the next packet to handle into `out` (which must be blank);
  // false when none is ready.
  bool pop(AVPacket* out);

  // Video packets cut so far (before each stream's first key frame).
  std::int64_t video_dropped() const noexcept { return video_dropped_; }
  // Muxed audio packets dropped for lying before the start.
  std::int64_t audio_dropped() const noexcept { return audio_dropped_; }

 private:
  struct packet_free {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
  };
  using owned_packet = std::unique_ptr<AVPacket, packet_free>;

  enum class kind : std::uint8_t { other, video, muxed };
  struct stream_state {
    kind what = kind::other;
    AVRational time_base{1, 1};
    std::optional<std::int64_t> start;  // video: its first key frame's time
  };

  static owned_packet take(AVPacket* packet);
  // Releases what is held; muxed packets before the start are dropped when
  // `filter` is set.
  void release_held(bool filter);
  bool before_start(AVPacket const& packet) const;

  bool active_ = false;
  bool waiting_ = false;  // the start is still unknown: non-video packets are held
  std::vector<stream_state> streams_;
  std::optional<std::int64_t> start_;  // in start_base_
  AVRational start_base_{1, 1};
  std::deque<owned_packet> held_;
  std::deque<owned_packet> ready_;
  std::int64_t video_dropped_ = 0;
  std::int64_t audio_dropped_ = 0;
};

}  // namespace velmora
