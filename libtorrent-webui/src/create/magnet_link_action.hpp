#pragma once
// The "magnet-link" action: a "magnet" URI for a torrent the client knows,
// with its name, one web seed and its trackers.
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/info_hash.hpp>
#include <nlohmann/json.hpp>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"

namespace velmora {
class torrent_history;
}

namespace velmora {

struct magnet_parts {
  std::string name;
  std::string web_seed;  // none when empty
  std::vector<std::string> trackers;
};

// "magnet:?xt=urn:btih:<hash>" (or "xt=urn:btmh:1220<sha256>" for a torrent
// that has no v1 hash), then "&dn=", "&ws=" and one "&tr=" per tracker, each
// value escaped.
std::string build_magnet_link(lt::info_hash_t const& hashes, magnet_parts const& parts);

// Argument "hash": the torrent's key as 40 lowercase hexadecimal digits.
// Reply "link", or "message": "no hash parameter". A hash that names no
// current torrent (only the ordinary list is searched, not the torrents
// waiting for the add dialog) gives the bare link with the argument as it
// came. Asks no right: it shows what the torrent list shows. An invalid
// engine handle throws (the dispatcher answers it).
void magnet_link_action(nlohmann::json& reply, std::string_view args,
                        velmora::permissions_interface const* perms,
                        velmora::torrent_history const& history);

}  // namespace velmora
