#pragma once
// The texts and numbers of the torrent detail panes: trackers, peer flags,
// peer addresses, file priorities and the "&f=" file indexes of "setprio".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velmora {

// The torrent's tracker URLs, each followed by the four characters "\r\n"
// (backslash, r, backslash, n), with one more of them where the tier
// changes. Empty when the engine can't give the trackers.
std::string tracker_list_text(lt::torrent_handle const& h);

// The peer's choke and interest state, sources, encryption and transport as
// letters ("UD X", "u? IHE", ...).
std::string peer_flags_text(lt::peer_info const& p);

// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(lt::tcp::endpoint const& ep);

// The web UI's priority 0-3 of an engine priority 0-7 (1 counts as 2, then
// halved).
int web_priority(lt::download_priority_t p);
// The engine priority of a web-UI priority: doubled, both kept in 8 bits.
lt::download_priority_t engine_priority(int web);

// Every "&f=" index of args: the decimal number (optional sign) right after
// it, when an "&" or the end follows; none at all reads as 0.
std::vector<std::int64_t> file_index_args(std::string_view args);

}  // namespace velmora
