/*
 * Settles which message ids two peers use, frames the messages sent under them, and decides from a
 * torrent's key whether it takes part at all. advertise_names writes our ids into the outgoing
 * handshake, peer_ids_for reads the peer's ids from the incoming one, and extended_message needs
 * the receiver's id, so the second kind and not the first. The functions keep no state of their
 * own.
 */
#include "wallet/extension_ids.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::wallet {

void advertise_names(lt::entry& handshake, std::span<std::string const> names,
                     std::map<int, std::string>& own_ids) {
  if (names.empty()) return;
  if (handshake.type() != lt::entry::dictionary_t) handshake = lt::entry(lt::entry::dictionary_t);
  lt::entry& m = handshake["m"];
  if (m.type() != lt::entry::dictionary_t) m = lt::entry(lt::entry::dictionary_t);
  // Starting at 0 keeps negative ids out of the maximum. With ids 1 and 3 present, two new names
  // get 4 and 5.
  std::int64_t n = 0;
  for (auto const& [name, value] : m.dict())
    if (value.type() == lt::entry::int_t) n = std::max(n, value.integer());
  for (auto const& name : names) {
    ++n;
    // Later ids would only be larger, so the remaining names are dropped too.
    if (n < 1 || n > max_extension_id) break;  // ids are one byte
    own_ids.try_emplace(static_cast<int>(n), name);
    if (m.dict().find(name) == m.dict().end()) m[name] = n;
  }
}

std::optional<std::map<std::string, int>> peer_ids_for(lt::bdecode_node const& handshake,
                                                       std::span<std::string const> names) {
  if (handshake.type() != lt::bdecode_node::dict_t || names.empty()) return std::nullopt;
  auto const m = handshake.dict_find_dict("m");
  if (!m) return std::nullopt;
  std::map<std::string, int> ids;
  for (auto const& name : names) {
    auto const v = m.dict_find_int(name);
    if (!v) return std::nullopt;
    auto const id = v.int_value();
    if (id < 1 || id > max_extension_id) return std::nullopt;
    ids.try_emplace(name, static_cast<int>(id));
  }
  return ids;
}

std::optional<std::vector<char>> extended_message(int id, std::span<char const> body) {
  if (id < 1 || id > max_extension_id || body.size() >= max_extended_body) return std::nullopt;
  // Counts the byte 20 and the id but not the prefix itself: a 3-byte body gives 5.
  auto const length = static_cast<std::uint32_t>(body.size() + 2);
  std::vector<char> out;
  out.reserve(body.size() + 6);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.push_back(20);
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(id)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool in_swarm(lt::sha1_hash const& key, std::int32_t percent) {
  if (percent <= 0) return false;
  if (percent > 99) return true;
  std::uint32_t number = 0;
  // Byte 3 goes in first, so byte 0 ends up lowest: 00 00 00 80 gives 0x80000000, which scales to
  // 50 and takes part at 50 percent but not at 49.
  for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<std::uint8_t>(key[i]);
  auto const scaled = std::lround(number / 4294967295.0 * 100.0);
  return scaled <= percent;
}

}  // namespace velmora::wallet
