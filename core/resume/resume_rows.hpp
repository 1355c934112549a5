#pragma once
// Between stored rows and the engine: the add parameters a row re-adds a
// torrent with, and the row kept for a torrent that has no metadata yet.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/resume/resume_db.hpp"

namespace velmora::resume {

// The torrent key of add parameters: from the metadata when present, else
// from the info-hashes given. All zeros when neither is known.
lt::sha1_hash key_of(lt::add_torrent_params const& p);

// The key of bencoded resume data, as 40 hex digits; nullopt when the data
// cannot be read or names no info-hash.
std::optional<std::string> key_of_resume_data(std::span<char const> data);

// Parameters that re-add a stored row, or nullopt with the reason in why.
// Resume data keeps its own save path; the default one applies only when it
// has none. Re-added torrents carry no add tag.
std::optional<lt::add_torrent_params> params_from_row(stored_row const& row,
                                                      lt::add_torrent_params const& defaults,
                                                      std::string& why);

// Resume data for a torrent whose metadata has not arrived: its info-hashes,
// name, save path, trackers, web seeds and flags, no "info". Reading it back
// with lt::read_resume_data re-adds the magnet link as it was.
std::vector<char> placeholder_data(lt::torrent_handle const& h, lt::torrent_status const& st);

}  // namespace velmora::resume
