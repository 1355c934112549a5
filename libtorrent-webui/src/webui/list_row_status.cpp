/*
 * Copies the list's fields out of a full engine status and later writes them back into one, so the
 * row functions can keep taking lt::torrent_status. The list code makes these copies while it
 * visits the history, then restores them one after another into a single reused status.
 * Constructor and restore must therefore cover the same fields: one left out of restore would show
 * the previous row's value.
 */
#include "libtorrent-webui/src/webui/list_row_status.hpp"

#include "core/engine/torrent_key.hpp"

namespace velmora {

list_row_status::list_row_status(lt::torrent_status const& st)
    : name(st.name),
      save_path(st.save_path),
      handle(st.handle),
      torrent_file(st.torrent_file),
      errc(st.errc),
      key(velmora::torrent_key(st.info_hashes)),
      flags(st.flags),
      all_time_download(st.all_time_download),
      all_time_upload(st.all_time_upload),
      total_wanted(st.total_wanted),
      total_wanted_done(st.total_wanted_done),
      added_time(st.added_time),
      completed_time(st.completed_time),
      progress_ppm(st.progress_ppm),
      upload_payload_rate(st.upload_payload_rate),
      download_payload_rate(st.download_payload_rate),
      num_peers(st.num_peers),
      num_seeds(st.num_seeds),
      list_peers(st.list_peers),
      list_seeds(st.list_seeds),
      distributed_full_copies(st.distributed_full_copies),
      distributed_fraction(st.distributed_fraction),
      queue_position(st.queue_position),
      state(st.state),
      has_metadata(st.has_metadata) {}

// Assigns without conditions, empty and zero values too, because st may still hold another
// torrent's row.
void list_row_status::restore(lt::torrent_status& st) const {
  st.name = name;
  st.save_path = save_path;
  st.handle = handle;
  // Still a weak pointer: the copy does not keep the metadata alive, so it may have expired by
  // now.
  st.torrent_file = torrent_file;
  st.errc = errc;
  // The key alone gives back the same key and hexadecimal text.
  st.info_hashes = lt::info_hash_t(key);
  st.flags = flags;
  st.all_time_download = all_time_download;
  st.all_time_upload = all_time_upload;
  st.total_wanted = total_wanted;
  st.total_wanted_done = total_wanted_done;
  st.added_time = added_time;
  st.completed_time = completed_time;
  st.progress_ppm = progress_ppm;
  st.upload_payload_rate = upload_payload_rate;
  st.download_payload_rate = download_payload_rate;
  st.num_peers = num_peers;
  st.num_seeds = num_seeds;
  st.list_peers = list_peers;
  st.list_seeds = list_seeds;
  st.distributed_full_copies = distributed_full_copies;
  st.distributed_fraction = distributed_fraction;
  st.queue_position = queue_position;
  st.state = state;
  st.has_metadata = has_metadata;
}

}  // namespace velmora
