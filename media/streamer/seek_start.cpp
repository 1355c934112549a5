/*
 * Sorts demuxed packets into two queues: push drops a packet, keeps it in held_ or puts it in
 * ready_, and pop serves ready_ from the front. While waiting_ is set, non-video packets gather in
 * held_; the first video key frame with a time sets start_ and moves them behind itself into
 * ready_. The caller pops until nothing is ready, then pushes one more packet, and calls
 * end_of_input at the end so that held packets still come out.
 */
#include "media/streamer/seek_start.hpp"

#include <new>
#include <utility>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace velmora {
namespace {

std::optional<std::int64_t> time_of(AVPacket const& p) {
  if (p.pts != AV_NOPTS_VALUE) return p.pts;
  if (p.dts != AV_NOPTS_VALUE) return p.dts;
  return std::nullopt;
}

}  // namespace

seek_start::seek_start(AVFormatContext const& input, std::span<stream_decision const> plan)
    : active_(true), streams_(input.nb_streams) {
  for (unsigned i = 0; i < input.nb_streams && i < plan.size(); ++i) {
    AVStream const& st = *input.streams[i];
    stream_state& s = streams_[i];
    s.time_base = st.time_base;
    if (!reaches_muxer(plan[i].role)) continue;
    bool const video = st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                       (st.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
    s.what = video ? kind::video : kind::muxed;
    // Without a video stream to mux nothing is held and start_ stays empty, so no audio is
    // dropped.
    waiting_ = waiting_ || video;
  }
}

seek_start::~seek_start() = default;
seek_start::seek_start(seek_start&&) noexcept = default;
seek_start& seek_start::operator=(seek_start&&) noexcept = default;

seek_start::owned_packet seek_start::take(AVPacket* packet) {
  owned_packet p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  av_packet_move_ref(p.get(), packet);
  return p;
}

bool seek_start::before_start(AVPacket const& packet) const {
  if (!start_) return false;
  auto const index = static_cast<std::size_t>(packet.stream_index);
  auto const t = time_of(packet);
  if (index >= streams_.size() || !t) return false;
  // The time bases may differ: with a start of 180000 in 1/90000 (2 s), audio at 95000 in 1/48000
  // lies before it, while 96000 is equal and stays.
  return av_compare_ts(*t, streams_[index].time_base, *start_, start_base_) < 0;
}

void seek_start::release_held(bool filter) {
  while (!held_.empty()) {
    owned_packet p = std::move(held_.front());
    held_.pop_front();
    auto const index = static_cast<std::size_t>(p->stream_index);
    if (filter && index < streams_.size() && streams_[index].what == kind::muxed &&
        before_start(*p)) {
      ++audio_dropped_;
      continue;
    }
    ready_.push_back(std::move(p));
  }
}

void seek_start::push(AVPacket* packet) {
  owned_packet p = take(packet);
  if (!active_) {
    ready_.push_back(std::move(p));
    return;
  }
  auto const index = static_cast<std::size_t>(p->stream_index);
  kind const what = index < streams_.size() ? streams_[index].what : kind::other;
  if (what == kind::video) {
    stream_state& s = streams_[index];
    auto const t = time_of(*p);
    if (!s.start) {
      if ((p->flags & AV_PKT_FLAG_KEY) == 0 || !t) {
        ++video_dropped_;
        return;
      }
      s.start = *t;
      if (!start_) {
        start_ = *t;
        start_base_ = s.time_base;
      }
      // Queued ahead of the held packets, because the pipeline takes its start time from the first
      // packet with a pts.
      ready_.push_back(std::move(p));
      if (waiting_) {
        waiting_ = false;
        release_held(true);
      }
      return;
    }
    // Frames of an open GOP that show before its key frame refer to
    // pictures the stream does not have.
    if (t && *t < *s.start) {
      ++video_dropped_;
      return;
    }
    ready_.push_back(std::move(p));
    return;
  }
  if (waiting_) {
    held_.push_back(std::move(p));
    // The 4097th packet ends the wait. Video is still cut until its key frame, which then sets
    // start_ for later audio.
    if (held_.size() > max_held) {
      // No key frame in sight: the rest of the stream goes on without one.
      waiting_ = false;
      release_held(false);
    }
    return;
  }
  if (what == kind::muxed && before_start(*p)) {
    ++audio_dropped_;
    return;
  }
  ready_.push_back(std::move(p));
}

void seek_start::end_of_input() {
  waiting_ = false;
  // Packets are held only while start_ is unset, so there is nothing to filter by.
  release_held(false);
}

bool seek_start::pop(AVPacket* out) {
  if (ready_.empty()) return false;
  av_packet_move_ref(out, ready_.front().get());
  ready_.pop_front();
  return true;
}

}  // namespace velmora
