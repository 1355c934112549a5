#pragma once
// The rows of the torrent list: one JSON array of 30 columns per torrent,
// one of 6 columns per torrent waiting in the add dialog.
#include <cstdint>
#include <string>
#include <string_view>

#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

namespace velmora {

// The status bits (column 2). Only the error bit (16) is not read from st:
// has_error says whether the torrent shows an error text.
//   128 has metadata; not paused: 1 in states 2 to 5, and 2 below state 2,
//   else 8; paused: 8; 16 error; 64 auto-managed.
std::uint32_t torrent_status_bits(lt::torrent_status const& st, bool has_error);

// Upload against download in thousandths, in single precision; 0 when
// nothing was downloaded.
float torrent_ratio_thousandths(lt::torrent_status const& st);

// Copies available in the swarm in 1/65536 units; 0 when the engine has no
// figure (a negative count of full copies).
std::int64_t torrent_availability(lt::torrent_status const& st);

// Seconds left at the current download rate; 0 when the rate is 0.
std::int64_t torrent_eta(lt::torrent_status const& st);

// The torrent's 30-column row (a JSON array). error_text: what the status
// text shows as the torrent's error (empty: none). list_mode > 0 adds the
// nested 10-column array as column 30.
nlohmann::json torrent_row(lt::torrent_status const& st, std::string_view error_text,
                           std::int32_t list_mode);

// Appends torrent_row(st, error_text, list_mode) to rows (a JSON array).
void append_torrent_row(nlohmann::json& rows, lt::torrent_status const& st,
                        std::string_view error_text, std::int32_t list_mode);

// Appends the 6-column row of a torrent waiting in the add dialog.
void append_dialog_row(nlohmann::json& rows, lt::torrent_status const& st);

}  // namespace velmora
