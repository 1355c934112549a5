/*
 * Corrects one packet's pts and dts in place, measured against the last dts of its adapter. A pts
 * earlier than its dts is repaired first, then a dts that fails to advance is raised. last_dts is
 * only read here and must be in the packet's time base.
 */
#include "media/streamer/timestamp_fixup.hpp"

#include <algorithm>

#include "media/adapters/stream_adapter.hpp"

namespace velmora {

void fix_output_timestamps(AVPacket& packet, stream_adapter const& adapter, int input_index,
                           AVMediaType input_type, AVOutputFormat const& output,
                           spdlog::logger& log) {
  if ((output.flags & AVFMT_NOTIMESTAMPS) != 0 || packet.dts == AV_NOPTS_VALUE) return;
  std::int64_t const last = adapter.last_dts;

  if (packet.pts != AV_NOPTS_VALUE && packet.pts < packet.dts) {
    log.error("Invalid dts: {} pts: {} in output stream {}", packet.dts, packet.pts, input_index);
    // The median of pts, dts and last_dts + 1 (saturating when last_dts is
    // unknown, the most negative value).
    std::int64_t const next = last == AV_NOPTS_VALUE ? last : last + 1;
    std::int64_t const a = packet.pts, b = packet.dts, c = next;
    // With pts 90, dts 100 and last 94, c is 95 and so is the median. With last unknown, c is the
    // lowest value and the result is 90, the smaller of the two.
    std::int64_t const median = std::max(std::min(a, b), std::min(std::max(a, b), c));
    packet.pts = packet.dts = median;
  }

  bool const media = input_type == AVMEDIA_TYPE_VIDEO || input_type == AVMEDIA_TYPE_AUDIO;
  bool const vp9 = adapter.output_stream != nullptr &&
                   adapter.output_stream->codecpar->codec_id == AV_CODEC_ID_VP9;
  if (!media || vp9 || last == AV_NOPTS_VALUE) return;
  // After a last dts of 100, a non-strict format accepts 100 again, others need 101.
  std::int64_t const floor = (output.flags & AVFMT_TS_NONSTRICT) != 0 ? last : last + 1;
  if (packet.dts >= floor) return;
  bool const loud = floor - packet.dts > 2 || input_type == AVMEDIA_TYPE_VIDEO;
  log.log(loud ? spdlog::level::err : spdlog::level::info,
          "Non-monotonic dts in output stream {}; previous: {}, current: {}; changing to {}",
          input_index, last, packet.dts, floor);
  // Compares with the old dts, so it must come before the assignment below. With floor 101 and dts
  // 98, a pts of 99 rises to 101 and one of 105 stays.
  if (packet.pts != AV_NOPTS_VALUE && packet.pts >= packet.dts)
    packet.pts = std::max(packet.pts, floor);
  packet.dts = floor;
}

}  // namespace velmora
