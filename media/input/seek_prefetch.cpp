#include "media/input/seek_prefetch.hpp"

#include <algorithm>
#include <string_view>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace velmora {
namespace {

// The stream a seek is about: the first video stream (not a cover picture),
// else the first stream.
AVStream* leading_stream(AVFormatContext const& ctx) {
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    AVStream* st = ctx.streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      return st;
  }
  return ctx.nb_streams > 0 ? ctx.streams[0] : nullptr;
}

// MP4's sample tables and Matroska's Cues list the key frames: a seek lands
// on one. Other demuxers' index entries are places a search went through.
bool keeps_key_frame_index(AVFormatContext const& ctx) {
  if (ctx.iformat == nullptr || ctx.iformat->name == nullptr) return false;
  std::string_view const name = ctx.iformat->name;
  return name.find("mp4") != std::string_view::npos ||
         name.find("matroska") != std::string_view::npos;
}

byte_span clamped(std::int64_t offset, std::int64_t length, std::int64_t file_size) {
  offset = std::clamp<std::int64_t>(offset, 0, file_size);
  return {offset, std::min(length, file_size - offset)};
}

}  // namespace

std::int64_t seek_window_bytes(AVFormatContext const& ctx, std::int64_t file_size) {
  std::int64_t per_second = ctx.bit_rate > 0 ? ctx.bit_rate / 8 : 0;
  if (per_second <= 0 && ctx.duration > 0 && file_size > 0)
    per_second = av_rescale(file_size, AV_TIME_BASE, ctx.duration);
  return std::clamp(per_second * seek_window_seconds, min_seek_window, max_seek_window);
}

byte_span seek_reads(AVFormatContext const& ctx, std::int64_t file_size, std::int64_t target_us,
                     bool sought) {
  if (file_size <= 0) return {};
  std::int64_t const window = seek_window_bytes(ctx, file_size);

  if (AVStream* st = leading_stream(ctx)) {
    int const entries = avformat_index_get_entries_count(st);
    std::int64_t const ts = av_rescale_q(target_us, AV_TIME_BASE_Q, st->time_base);
    AVIndexEntry const* last = entries > 0 ? avformat_index_get_entry(st, entries - 1) : nullptr;
    // An index read only as far as the demuxer went (the key frames seen
    // so far) says nothing about a place beyond it. With its upper bound
    // open, the seek goes to the first key frame at or after the target.
    if (last != nullptr && last->timestamp >= ts) {
      AVIndexEntry const* e = avformat_index_get_entry_from_timestamp(st, ts, 0);
      if (e != nullptr && e->pos >= 0)
        return clamped(e->pos,
                       keeps_key_frame_index(ctx) ? std::min(window, indexed_seek_window) : window,
                       file_size);
    }
  }
  // Without an index the place is known once the demuxer went there: a
  // guess at the average rate asked for before would take the bandwidth
  // that the probes of a search by time stamps (MPEG-TS) wait for.
  if (!sought) return {};
  std::int64_t const at = ctx.pb != nullptr ? avio_tell(ctx.pb) : -1;
  return at >= 0 ? clamped(at, window, file_size) : byte_span{};
}

}  // namespace velmora
