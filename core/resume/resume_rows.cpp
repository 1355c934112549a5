/*
 * Converts between stored rows and libtorrent add parameters. Resume data is accepted only if it
 * parses and key_of finds a non-zero key in it; a name-only row is rebuilt from the defaults
 * instead. The functions share no state, and params_from_row reports a rejected row through its
 * return value and why.
 */
#include "core/resume/resume_rows.hpp"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/engine/torrent_key.hpp"

namespace velmora::resume {

lt::sha1_hash key_of(lt::add_torrent_params const& p) {
  if (p.ti && p.ti->is_valid()) return torrent_key(p.ti->info_hashes());
  return torrent_key(p.info_hashes);
}

std::optional<std::string> key_of_resume_data(std::span<char const> data) {
  lt::error_code ec;
  auto p = lt::read_resume_data({data.data(), static_cast<std::ptrdiff_t>(data.size())}, ec);
  if (ec) return std::nullopt;
  auto const key = key_of(p);
  if (key.is_all_zeros()) return std::nullopt;
  return to_hex(key);
}

std::optional<lt::add_torrent_params> params_from_row(stored_row const& row,
                                                      lt::add_torrent_params const& defaults,
                                                      std::string& why) {
  switch (row.type) {
    case stored_row::kind::resume_data: {
      if (row.data.empty()) {
        why = "empty resume data";
        return std::nullopt;
      }
      lt::error_code ec;
      auto p =
          lt::read_resume_data({row.data.data(), static_cast<std::ptrdiff_t>(row.data.size())}, ec);
      if (ec) {
        why = ec.message();
        return std::nullopt;
      }
      // Data can parse without error and still name no torrent, so this needs its own check.
      if (key_of(p).is_all_zeros()) {
        why = "no info-hash";
        return std::nullopt;
      }
      if (p.save_path.empty()) p.save_path = defaults.save_path;
      p.userdata = {};
      return p;
    }
    case stored_row::kind::name_only: {
      lt::sha1_hash hash;
      if (!row.key_is_text || !from_hex(row.key, hash)) {
        why = "not a 40-digit info-hash";
        return std::nullopt;
      }
      // Whatever the row does not set below, such as flags or limits, comes from defaults.
      lt::add_torrent_params p = defaults;
      p.info_hashes = lt::info_hash_t(hash);
      p.name = row.name;
      if (!row.save_path.empty()) p.save_path = row.save_path;
      // The copy brought the userdata of defaults along; a dialog tag left there would make
      // save_resume::on_add exclude the torrent.
      p.userdata = {};
      return p;
    }
    case stored_row::kind::other: break;
  }
  why = "neither resume data nor a name";
  return std::nullopt;
}

std::vector<char> placeholder_data(lt::torrent_handle const& h, lt::torrent_status const& st) {
  lt::add_torrent_params p;
  p.info_hashes = st.info_hashes;
  p.name = st.name;
  p.save_path = st.save_path;
  p.flags = st.flags;
  // Entry i of tracker_tiers belongs to entry i of trackers, so both grow together. A handle whose
  // torrent is gone throws here, which save_resume::keep catches.
  for (auto const& t : h.trackers()) {
    p.trackers.push_back(t.url);
    p.tracker_tiers.push_back(t.tier);
  }
  for (auto const& u : h.url_seeds()) p.url_seeds.push_back(u);
  return lt::write_resume_data_buf(p);
}

}  // namespace velmora::resume
