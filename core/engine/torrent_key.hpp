#pragma once
// The torrent's key throughout the program: its 20-byte SHA-1 info-hash, the
// v1 hash when the torrent has one, else the best (truncated v2) hash.
#include <string>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>

namespace velmora {

inline lt::sha1_hash torrent_key(lt::info_hash_t const& ih) {
  return ih.has_v1() ? ih.v1 : ih.get_best();
}

// 40 lowercase hexadecimal digits.
std::string to_hex(lt::sha1_hash const& h);
inline std::string torrent_key_hex(lt::info_hash_t const& ih) { return to_hex(torrent_key(ih)); }

// Parses 40 hexadecimal digits (either case); false on anything else.
bool from_hex(std::string_view text, lt::sha1_hash& out);

}  // namespace velmora
