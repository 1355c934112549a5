/*
 * Maps a byte range of one file to the pieces holding it and looks each up in the torrent's
 * status, settling empty and out-of-file ranges before asking the engine.
 */
#include "core/pieces/range_presence.hpp"

#include <libtorrent/torrent_status.hpp>

namespace velmora {

bool range_downloaded(lt::torrent_handle const& handle, lt::file_storage const& files,
                      std::int32_t file_index, std::int64_t offset, std::int64_t length) {
  if (length == 0) return true;
  if (file_index < 0 || file_index >= files.num_files() || offset < 0 || length < 0) return false;
  lt::file_index_t const file{file_index};
  std::int64_t const size = files.file_size(file);
  // Subtracting avoids the overflow that offset + length could cause.
  if (offset >= size || length > size - offset) return false;
  lt::torrent_status const st = handle.status(lt::torrent_handle::query_pieces);
  if (st.is_seeding) return true;
  auto const first = static_cast<std::int32_t>(files.map_file(file, offset, 0).piece);
  // Uses the last byte, not the end: with 100-byte pieces and a file at offset 0, bytes 50 to 99
  // need only piece 0.
  auto const last = static_cast<std::int32_t>(files.map_file(file, offset + length - 1, 0).piece);
  for (std::int32_t p = first; p <= last; ++p)
    if (p >= st.pieces.size() || !st.pieces.get_bit(lt::piece_index_t{p})) return false;
  return true;
}

}  // namespace velmora
