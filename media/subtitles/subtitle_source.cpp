/*
 * Feeds one subtitle stream's packets to the adapter until a cue is queued or something ends the
 * loop. Each pass asks the adapter to deliver a waiting subtitle before it reads another packet,
 * so a new call resumes where the last one left off. The read lock is held throughout, waits for
 * data included.
 */
#include "media/subtitles/subtitle_source.hpp"

#include <algorithm>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_packet.hpp"

namespace velmora {

subtitle_source::~subtitle_source() {
  adapter.reset();
  input.reset();
}

subtitle_source::read_result subtitle_source::read_until_cue(std::int64_t start_time_us,
                                                             std::function<bool()> const& stop,
                                                             int& error) {
  std::lock_guard lock(read_mutex);
  if (ended_.load()) return read_result::ended;
  if (!input || !adapter || stream == nullptr) return read_result::ended;
  stop_scope const scope(*this, stop);
  AVFormatContext* ctx = input->format();

  // Set before the seek, so even a failed one is not retried. With a lead of 30 s, a start at 100
  // s seeks to 70 s or earlier, while a start at 20 s just reads from the beginning.
  if (!positioned_) {
    positioned_ = true;
    std::int64_t const lead_us = std::chrono::microseconds(lead).count();
    if (start_time_us > lead_us) {
      // A failed seek only costs reading from the beginning.
      avformat_seek_file(ctx, -1, INT64_MIN, start_time_us - lead_us, start_time_us - lead_us, 0);
    }
  }

  velmora::packet_ptr const owned;
  AVPacket* const packet = owned.p;

  for (;;) {
    if (stop()) return read_result::stopped;
    // A subtitle that waited last time goes first.
    switch (adapter->deliver()) {
      case subtitle_adapter::delivery::queued: return read_result::cue;
      case subtitle_adapter::delivery::waiting: return read_result::waiting;
      default: break;
    }
    int const r = av_read_frame(ctx, packet);
    if (r == AVERROR_EOF) {
      ended_ = true;
      return read_result::ended;
    }
    // A read interrupted by the stop predicate can surface as an error, so stop() is asked again
    // before it counts as a failure.
    if (r < 0) {
      if (stop()) return read_result::stopped;
      error = r;
      return read_result::failed;
    }
    if (packet->stream_index == stream->index) {
      int const p = adapter->process_packet(stream, packet);
      if (p < 0) {
        av_packet_unref(packet);
        error = p;
        return read_result::failed;
      }
    }
    av_packet_unref(packet);
  }
}

}  // namespace velmora
