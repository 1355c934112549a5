#pragma once
// Where the first reads of a seek land, so that their pieces can be asked
// for before the demuxer gets there. On a torrent that is still
// downloading every read at a new place waits for its pieces, and a reader
// that widens its window as it goes asks for them one round trip after the
// other; asked for together, they come about as fast as the peers send.
//
// Pure functions of an opened demuxer; any thread that owns it.
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

struct byte_span {
  std::int64_t offset = 0;
  std::int64_t length = 0;  // 0: nothing to ask for
};

// Seconds of the input around a seek asked for ahead, as bytes at its
// average rate, and the bounds they are kept in.
inline constexpr std::int64_t seek_window_seconds = 3;
inline constexpr std::int64_t min_seek_window = 512 * 1024;
inline constexpr std::int64_t max_seek_window = 4 * 1024 * 1024;
// Where the file's index (MP4, Matroska) gives the key frame, the stream's
// first fragment (half a megabyte of output) starts there: no more is asked
// for at once. Pieces given deadlines together come in no particular order,
// and a wider window made the fragment wait for all of them (the seek
// benchmark's MP4 and MKV seeks from a 5 MB/s seeder took 1.3-1.9 s with
// 4 MiB, 0.9 s with 1 MiB). Elsewhere (MPEG-TS) the first key frame may lie
// a whole group of pictures after the place a search found, and the full
// window stays.
inline constexpr std::int64_t indexed_seek_window = 1024 * 1024;

// The bytes of about seek_window_seconds of the input, within the bounds.
std::int64_t seek_window_bytes(AVFormatContext const& ctx, std::int64_t file_size);

// The part of the file that avformat_seek_file(ctx, -1, 0, target_us,
// INT64_MAX, 0) (as "/stream" and "/ts_offset" seek) and the reads up to
// the stream's first key frame after it touch first:
// - an index that reaches the target (MP4's from the start, Matroska's once
//   its Cues were read by a seek): from the first key frame at or after it;
// - otherwise, after the seek (`sought`): from where the demuxer stands;
// - otherwise nothing: a guess at the average rate, asked for before the
//   seek, made MPEG-TS seeks from a 5 MB/s seeder slower in the seek
//   benchmark (its search's probes waited behind the guessed pieces).
// Empty also when the input's size is unknown.
byte_span seek_reads(AVFormatContext const& ctx, std::int64_t file_size, std::int64_t target_us,
                     bool sought);

}  // namespace velmora
