/*
 * Maps a piece reader's error code, by category and then by value, to a negative result for
 * FFmpeg's read callback.
 */
#include "media/input/avio_errors.hpp"

#include <cerrno>

#include "core/pieces/piece_read_error.hpp"

namespace velmora {

int avio_error_for(std::error_code const& reader_error) noexcept {
  // Error numbers are unique only within a category, so a foreign code must not reach the cast.
  if (reader_error.category() != piece_read_category()) return avio_failed;
  switch (static_cast<piece_read_errc>(reader_error.value())) {
    case piece_read_errc::torrent_removed: return avio_torrent_gone;
    case piece_read_errc::stopped:
    case piece_read_errc::cancelled: return AVERROR_EXIT;
    case piece_read_errc::stalled: return AVERROR(ETIMEDOUT);
    case piece_read_errc::read_failed: return AVERROR(EIO);
    // These four give -416, which the media_input constructor turns into std::out_of_range.
    case piece_read_errc::invalid_file:
    case piece_read_errc::invalid_offset:
    case piece_read_errc::invalid_length:
    case piece_read_errc::piece_not_available: return avio_piece_not_available;
    default: return avio_failed;
  }
}

}  // namespace velmora
