#pragma once
// The status text of a torrent as the web UI's torrent list shows it.
#include <string>
#include <string_view>

#include <libtorrent/torrent_status.hpp>

namespace velmora {

// "Error: <text>" for an engine error, "Upload Mode", or the state's text
// ("Checking (12.3%)", "[F] Downloading", "Queued Seed", ...).
std::string torrent_status_text(lt::torrent_status const& st);

// The same with the error text given: the list passes the engine's error or
// the reason the resume store stopped the torrent.
std::string torrent_status_text(lt::torrent_status const& st, std::string_view error_text);

}  // namespace velmora
