#pragma once
// What the torrent history keeps: one entry per torrent, one record per
// removal, one message per failed add.
#include <cstdint>
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

namespace velmora {

struct history_entry {
  std::int32_t frame = 0;        // frame of the latest recorded change
  lt::torrent_status status;     // the latest status
  std::int32_t added_frame = 0;  // frame stamped when the entry was made
  bool pending_dialog = false;   // added for the add dialog, storage not moved yet
  lt::sha1_hash key;             // the torrent key of status (velmora::torrent_key)
  lt::torrent_handle handle;     // the engine's handle, to follow a torrent whose key changes
};

struct removed_record {
  std::int32_t frame = 0;        // frame of the removal
  std::int32_t added_frame = 0;  // the removed entry's added_frame
  lt::sha1_hash info_hash;
};

struct history_message {
  lt::error_code error;  // why the add failed
  std::string url;       // what was added, when the add came from a URL
};

}  // namespace velmora
