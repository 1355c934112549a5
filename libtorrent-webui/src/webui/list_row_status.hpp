#pragma once
// The part of a torrent's status that the torrent list shows: its row, its
// status and error text, its add-dialog row. A full list copies one of these
// per torrent out of the history rather than a whole lt::torrent_status,
// which is several times larger.
//
// Any thread; a value type.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace velmora {

struct list_row_status {
  explicit list_row_status(lt::torrent_status const& st);

  // Writes every kept field into st and leaves the others as they are: st
  // then renders as the status this was made from.
  void restore(lt::torrent_status& st) const;

  std::string name;
  std::string save_path;
  lt::torrent_handle handle;                           // the stop reason is looked up by it
  std::weak_ptr<lt::torrent_info const> torrent_file;  // the total size
  lt::error_code errc;
  lt::sha1_hash key;  // velmora::torrent_key of the info-hashes
  lt::torrent_flags_t flags{};
  std::int64_t all_time_download = 0;
  std::int64_t all_time_upload = 0;
  std::int64_t total_wanted = 0;
  std::int64_t total_wanted_done = 0;
  std::time_t added_time = 0;
  std::time_t completed_time = 0;
  std::int32_t progress_ppm = 0;
  std::int32_t upload_payload_rate = 0;
  std::int32_t download_payload_rate = 0;
  std::int32_t num_peers = 0;
  std::int32_t num_seeds = 0;
  std::int32_t list_peers = 0;
  std::int32_t list_seeds = 0;
  std::int32_t distributed_full_copies = 0;
  std::int32_t distributed_fraction = 0;
  lt::queue_position_t queue_position{};
  lt::torrent_status::state_t state = lt::torrent_status::checking_resume_data;
  bool has_metadata = false;
};

}  // namespace velmora
