#pragma once
// Whether every piece under a byte range of one file is downloaded, so that
// a reader of it will not wait for the swarm. One engine call; any thread
// but the engine's network thread.
#include <cstdint>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velmora {

// True when the torrent has every piece that holds a byte of the range; a
// range of length 0 has them all. False for a range outside the file. The
// engine's error (lt::system_error, e.g. the torrent is gone) passes through.
bool range_downloaded(lt::torrent_handle const& handle, lt::file_storage const& files,
                      std::int32_t file_index, std::int64_t offset, std::int64_t length);

}  // namespace velmora
