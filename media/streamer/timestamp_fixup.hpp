#pragma once
// Keeps an adapter's output time stamps acceptable to the muxer before each
// write: a pts below its dts is repaired, and a dts that does not move
// forward is raised (muxers refuse non-monotonic dts).
#include <cstdint>

#include <spdlog/logger.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

class stream_adapter;

// `input_index` and `input_type` describe the adapter's input stream (for
// the log and the rules); `output` is the muxer's format. Updates the
// packet; the caller then records its dts in adapter.last_dts.
void fix_output_timestamps(AVPacket& packet, stream_adapter const& adapter, int input_index,
                           AVMediaType input_type, AVOutputFormat const& output,
                           spdlog::logger& log);

}  // namespace velmora
