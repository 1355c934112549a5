#pragma once
// The wallet's part of the peer protocol's extension handshake, and its
// extended messages on the wire. Pure; any thread.
//
// In the handshake's "m" dictionary a name maps to the one-byte message id
// its sender wants to receive that message under; 0 means "not supported".
// A name counts only with an id from 1 to 255.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/sha1_hash.hpp>

namespace velmora::wallet {

inline constexpr int max_extension_id = 255;
// A helper's message body must be shorter than this to be sent to a peer.
inline constexpr std::size_t max_extended_body = 65530;

// Advertises `names` (sorted) in `handshake`'s "m" after the ids already
// there: the largest integer id there plus 1, 2, ... Records each id given
// in `own_ids` (id -> name) unless that id is recorded already; a name "m"
// already holds keeps its id there. Ids above 255 are neither advertised
// nor recorded.
void advertise_names(lt::entry& handshake, std::span<std::string const> names,
                     std::map<int, std::string>& own_ids);

// The ids a peer's extension handshake gives to every one of `names` (the
// first value per name wins); none when the handshake has no "m"
// dictionary, `names` is empty, or a name is missing or has no id from 1 to
// 255.
std::optional<std::map<std::string, int>> peer_ids_for(lt::bdecode_node const& handshake,
                                                       std::span<std::string const> names);

// An extended message: 4-byte big-endian length (body + 2), the byte 20,
// the receiver's id, the body. None for an id outside 1..255 or a body of
// 65530 bytes or more.
std::optional<std::vector<char>> extended_message(int id, std::span<char const> body);

// Whether a torrent with this key takes part at `percent`: never at 0 or
// below, always at 100 or above; otherwise the key's first 4 bytes, read
// little-endian, scaled to 0..100 and rounded, must not exceed the percent.
bool in_swarm(lt::sha1_hash const& key, std::int32_t percent);

}  // namespace velmora::wallet
