// The detail panes of the selected torrents: "getfiles", "setprio",
// "getprops" and "getpeers".
#include <chrono>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/details/detail_texts.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/settings/own_settings.hpp"
#include "libtorrent-webui/src/webui/torrent_call.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {
namespace {

// The torrent file, when the torrent has its metadata.
std::shared_ptr<lt::torrent_info const> metadata_of(lt::torrent_status const& st) {
  auto ti = st.torrent_file.lock();
  // A torrent whose piece length is zero counts as having no metadata. get_files relies on this,
  // since it divides by the piece length. The shared pointer returned here keeps the metadata
  // alive while the caller reads it.
  if (!ti || ti->piece_length() <= 0) return nullptr;
  return ti;
}

// The cast truncates toward zero, so 1.9 seconds counts as 1.
std::int64_t whole_seconds(lt::time_duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Builds one row of the "getpeers" reply. The columns carry no names and are told apart by
// position alone, so the constant entries hold places that must stay filled, and a value added or
// removed in the middle would shift those after it.
nlohmann::json peer_row(lt::peer_info const& p, int num_pieces) {
  bool const utp = static_cast<bool>(p.flags & lt::peer_info::utp_socket);
  // The peer's share of the pieces in thousandths, widened to 64 bits before the multiplication so
  // that it cannot overflow: 1500 of 2000 pieces gives 750. A torrent with no pieces gives 0
  // instead of a division by zero.
  std::int64_t const have = num_pieces > 0 ? std::int64_t{p.num_pieces} * 1000 / num_pieces : 0;
  return nlohmann::json::array({
      "--",
      velmora::endpoint_text(p.ip),
      "",
      utp ? 1 : 0,
      static_cast<unsigned>(p.ip.port()),
      p.client,
      peer_flags_text(p),
      have,
      p.down_speed,
      p.up_speed,
      p.download_queue_length,
      p.upload_queue_length,
      whole_seconds(p.last_request),
      p.total_upload,
      p.total_download,
      p.num_hashfails,
      0,
      0,
      0,
      p.send_buffer_size,
      whole_seconds(p.last_active),
      0,
  });
}

}  // namespace

// The reply is one flat array that alternates between a torrent's key and its rows. A torrent is
// skipped before either is pushed, so the pairs never get out of step.
void velmora_webui::get_files(nlohmann::json& reply, std::string_view args,
                              permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_list()) return;
  nlohmann::json& files = reply["files"];  // null when no torrent qualifies
  for (auto const& st : get_selected_torrents(args)) {
    auto const ti = metadata_of(st);
    if (!ti) continue;
    std::vector<std::int64_t> progress;
    std::vector<lt::download_priority_t> priorities;
    // Both lists are fetched in one guarded call, and when it reports failure the torrent is left
    // out while the others are still answered.
    if (!velmora::call_on_torrent([&] {
          progress = st.handle.file_progress();
          priorities = st.handle.get_file_priorities();
        }))
      continue;
    auto const& fs = ti->files();
    auto const count = static_cast<std::size_t>(fs.num_files());
    // Both lists are indexed below by the file's index, so each needs exactly one entry per file.
    // A mismatch drops the whole torrent, since reading on could run past the end of the shorter
    // list.
    if (priorities.size() != count || progress.size() != count) {
      if (log_)
        log_->warn("Invalid file priorities or progress. prio = {} progress = {}",
                   priorities.size(), progress.size());
      continue;
    }
    std::int64_t const piece_length = ti->piece_length();
    nlohmann::json rows = nlohmann::json::array();
    // Every file in index order, pad files too: the indexes are the ones
    // "setprio" takes.
    for (lt::file_index_t i : fs.file_range()) {
      auto const n = static_cast<std::size_t>(static_cast<int>(i));
      nlohmann::json row =
          nlohmann::json::array({std::string(fs.file_name(i)), fs.file_size(i), progress[n],
                                 velmora::web_priority(priorities[n]), fs.file_path(i, "")});
      // The piece columns go at the end, so the first five keep their positions whether or not the
      // list mode asks for more.
      if (list_mode_ > 0) {
        std::int64_t const first = fs.file_offset(i) / piece_length;
        row.push_back(first);
        row.push_back((fs.file_offset(i) + fs.file_size(i)) / piece_length - first);
      }
      rows.push_back(std::move(row));
    }
    files.push_back(velmora::torrent_key_hex(ti->info_hashes()));
    files.push_back(std::move(rows));
  }
}

// Gives one priority to the named files of each selected torrent. A missing or empty "p" changes
// nothing, and nothing is written to the reply.
void velmora_webui::set_priority(nlohmann::json&, std::string_view args,
                                 permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_setprio()) return;
  auto const p = velmora::get_query_var(args, "p", 10);
  if (!p.found() || p.value.empty()) return;
  // Converted once, as the same value goes to every named file: a web priority of 3 becomes 6 in
  // the engine.
  auto const priority = velmora::engine_priority(velmora::leading_int32(p.value));
  auto const indexes = velmora::file_index_args(args);
  for (auto const& st : get_selected_torrents(args)) {
    velmora::call_on_torrent([&] {
      // prioritize_files takes the list for the whole torrent, so the current one is read, changed
      // in place and written back. Files that were not named keep the priority they had.
      auto priorities = st.handle.get_file_priorities();
      auto const count = static_cast<std::int64_t>(priorities.size());
      // The same indexes are tried on each selected torrent, which may have fewer files, so those
      // out of range are skipped. The test for negatives has to come before the cast to an
      // unsigned type, where -1 would become a huge index. A repeated index just stores the same
      // value again.
      for (std::int64_t index : indexes)
        if (index >= 0 && index < count) priorities[static_cast<std::size_t>(index)] = priority;
      st.handle.prioritize_files(priorities);
    });
  }
}

// Unlike get_files and get_peers, this also answers for a torrent without metadata, whose "hash"
// is then an empty string and which counts as not private.
void velmora_webui::get_props(nlohmann::json& reply, std::string_view args,
                              permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_list()) return;
  nlohmann::json& props = reply["props"];
  for (auto const& st : get_selected_torrents(args)) {
    nlohmann::json o = nlohmann::json::object();
    // The object is filled inside the guarded call and added only when that call succeeds, so a
    // failure halfway through leaves no partly filled entry in the reply.
    bool const done = velmora::call_on_torrent([&] {
      auto const ti = st.torrent_file.lock();
      bool const is_private = ti && ti->priv();
      o["hash"] = ti ? velmora::torrent_key_hex(ti->info_hashes()) : std::string();
      o["trackers"] = tracker_list_text(st.handle);
      o["ulrate"] = st.handle.upload_limit();
      o["dlrate"] = st.handle.download_limit();
      o["superseed"] = static_cast<bool>(st.flags & lt::torrent_flags::super_seeding);
      // A private torrent reports both DHT and peer exchange as off. For others, DHT also depends
      // on the session running it, while peer exchange is reported as on without asking the
      // engine.
      o["dht"] = !is_private && ctx_.ses.is_dht_running() ? 1 : 0;
      o["pex"] = is_private ? 0 : 1;
      // The next four are fixed values, not read from the engine.
      o["seed_override"] = 0;
      o["seed_ratio"] = 0;
      o["ulslots"] = 0;
      o["seed_num"] = 0;
    });
    if (done) props.push_back(std::move(o));
  }
}

// Uses the same flat layout of alternating key and rows as get_files. The metadata is needed for
// the piece count, against which each peer's progress is measured.
void velmora_webui::get_peers(nlohmann::json& reply, std::string_view args,
                              permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_list()) return;
  nlohmann::json& peers = reply["peers"];
  for (auto const& st : get_selected_torrents(args)) {
    auto const ti = metadata_of(st);
    if (!ti) continue;
    std::vector<lt::peer_info> list;
    if (!velmora::call_on_torrent([&] { st.handle.get_peer_info(list); })) continue;
    nlohmann::json rows;  // null for a torrent without peers
    for (auto const& p : list) rows.push_back(peer_row(p, ti->num_pieces()));
    peers.push_back(velmora::torrent_key_hex(st.info_hashes));
    // Pushed even when it is null, so that every key is still followed by its rows.
    peers.push_back(std::move(rows));
  }
}

}  // namespace velmora
