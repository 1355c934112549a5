#pragma once
// Results of the torrent-backed I/O callbacks, as FFmpeg passes them on to
// av_read_frame, avformat_seek_file and the opening of an input.
#include <system_error>

extern "C" {
#include <libavutil/error.h>
}

namespace velmora {

// Any other failure: an exception while reading, a seek target out of range,
// an unsupported seek mode.
inline constexpr int avio_failed = -1;
// The torrent has no metadata, or its handle is no longer valid (removed).
inline constexpr int avio_torrent_gone = -2;
// A piece needed for the read cannot be had now (the torrent is paused and
// lacks it, or the range is not in the torrent).
inline constexpr int avio_piece_not_available = -416;

// The read result for a piece read that ended before its first byte, by the
// reader's reason: the torrent removed gives avio_torrent_gone; the caller's
// stop or the program's shutdown AVERROR_EXIT; no progress for the stall
// time AVERROR(ETIMEDOUT); a failed disk read AVERROR(EIO); else avio_failed.
int avio_error_for(std::error_code const& reader_error) noexcept;

}  // namespace velmora
