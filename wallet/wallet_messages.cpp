// The wallet session's peer table, its messages to the helper and the
// helper's five commands.
#include <algorithm>
#include <cstring>
#include <limits>

#include "wallet/wallet_session.hpp"

namespace velmora::wallet {

namespace {

// A peer id on the wire: 4 bytes, little-endian.
std::string id_bytes(std::uint32_t id) {
  // The brace list makes a string of exactly four chars, zero bytes included: id 258 gives 02 01
  // 00 00. find_peer undoes this order.
  return {static_cast<char>(id & 0xff), static_cast<char>((id >> 8) & 0xff),
          static_cast<char>((id >> 16) & 0xff), static_cast<char>(id >> 24)};
}

// Stands in for a missing priority in cmd_set_unchoke_priority. At 2^63 - 1 it stays below the
// plugin's no_priority of 2^64 - 1, so upload to such a peer still counts as wallet upload.
constexpr std::int64_t default_unchoke_priority = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::array<session::command_entry, 5> const session::commands = {{
    {"send_extended", &session::cmd_send_extended},
    {"set_unchoke_priority", &session::cmd_set_unchoke_priority},
    {"choke_all", &session::cmd_choke_all},
    {"ban_peer", &session::cmd_ban_peer},
    {"register_extensions", &session::cmd_register_extensions},
}};

// ---------------------------------------------------------------- peer table

std::uint32_t session::add_peer(std::weak_ptr<bt_peer> peer) {
  // Ids climb across relaunches, since launch_wallet empties the table but leaves next_peer_id_ as
  // it is. Until the count wraps from 2^32 - 1 to 0, an old id therefore finds nothing instead of
  // a newer peer. The loop steps over ids still in the table.
  std::uint32_t id = next_peer_id_;
  // Bounded by the table's size, which is below 2^32.
  while (peers_.contains(id)) ++id;
  next_peer_id_ = id + 1;
  peers_.emplace(id, std::move(peer));
  send(peer_message("on_extension_handshake", id));
  return id;
}

// Gives null for a peer_id that is missing or not four bytes, for an unknown id and for a peer
// already destroyed, whose stale entry is erased on the way. The shared pointer keeps the peer
// alive while a command uses it.
std::shared_ptr<bt_peer> session::find_peer(lt::bdecode_node const& message) {
  auto const bytes = message.dict_find_string_value("peer_id");
  if (bytes.size() != 4) return nullptr;
  std::uint32_t id = 0;
  // Top byte first: 02 01 00 00 runs through 0, 0 and 1 to 1 * 256 + 2 = 258. Without the unsigned
  // cast a byte above 127 could turn negative and set the higher bits.
  for (int i = 3; i >= 0; --i) id = id << 8 | static_cast<std::uint8_t>(bytes[i]);
  auto const it = peers_.find(id);
  if (it == peers_.end()) return nullptr;
  if (auto p = it->second.lock()) return p;
  peers_.erase(it);
  return nullptr;
}

// ---------------------------------------------------------------- senders

lt::entry session::message(char const* method) {
  lt::entry m(lt::entry::dictionary_t);
  m["method"] = method;
  return m;
}

lt::entry session::peer_message(char const* method, std::uint32_t peer_id) {
  auto m = message(method);
  m["peer_id"] = id_bytes(peer_id);
  return m;
}

// Launch and stop empty the table, so a peer registered with an earlier helper goes quiet here
// instead of being reported to one that was not told of its id.
bool session::can_send_to(std::uint32_t peer_id) const {
  return !stopped_ && peers_.contains(peer_id);
}

void session::send_supported_hooks() {
  auto m = message("supported_hooks");
  lt::entry::list_type hooks;
  for (char const* h : {"unchoke_slots", "on_extension_handshake", "on_extended", "sent_unchoke",
                        "sent_piece", "supported_hooks", "sent_interested", "sent_request",
                        "on_piece_pass", "on_peer_disconnected", "peer_not_interested"})
    hooks.emplace_back(h);
  m["hooks"] = std::move(hooks);
  send(m);
}

void session::set_unchoke_slots(std::int32_t slots) {
  // Kept even when send drops the message for want of a connection: on_connected sends the stored
  // value to each newly connected helper.
  unchoke_slots_ = slots;
  auto m = message("unchoke_slots");
  m["slots"] = slots;
  send(m);
}

void session::on_extended(std::uint32_t peer_id, std::string_view name,
                          std::span<char const> body) {
  if (!can_send_to(peer_id)) return;
  auto m = peer_message("on_extended", peer_id);
  m["msg_id"] = std::string(name);
  m["msg"] = std::string(body.begin(), body.end());
  send(m);
}

void session::sent_unchoke(std::uint32_t peer_id) {
  if (can_send_to(peer_id)) send(peer_message("sent_unchoke", peer_id));
}

void session::sent_interested(std::uint32_t peer_id, std::int64_t remaining) {
  if (!can_send_to(peer_id)) return;
  auto m = peer_message("sent_interested", peer_id);
  m["remaining"] = remaining;
  send(m);
}

void session::sent_piece(std::uint32_t peer_id, std::int32_t piece_length, std::int32_t length) {
  if (!can_send_to(peer_id)) return;
  auto m = peer_message("sent_piece", peer_id);
  m["piece_length"] = piece_length;
  m["length"] = length;
  send(m);
}

void session::on_piece_pass(std::int32_t length, std::int64_t remaining,
                            std::span<contribution const> contributions) {
  auto m = message("on_piece_pass");
  m["length"] = length;
  lt::entry peers(lt::entry::dictionary_t);
  // Contributors are not checked against the peer table, so one that left before the piece passed
  // is still listed. `remaining` is the torrent's figure and is the same for each.
  for (auto const& c : contributions) {
    lt::entry e(lt::entry::dictionary_t);
    e["downloaded"] = c.bytes;
    e["remaining"] = remaining;
    peers[id_bytes(c.peer_id)] = std::move(e);
  }
  m["peers"] = std::move(peers);
  send(m);
}

void session::peer_not_interested(std::uint32_t peer_id) {
  if (can_send_to(peer_id)) send(peer_message("peer_not_interested", peer_id));
}

void session::on_peer_disconnected(std::uint32_t peer_id) {
  if (!can_send_to(peer_id)) return;
  send(peer_message("on_peer_disconnected", peer_id));
  peers_.erase(peer_id);
}

// ---------------------------------------------------------------- commands

void session::cmd_send_extended(lt::bdecode_node const& m) {
  auto const peer = find_peer(m);
  auto const name = m.dict_find_string_value("msg_id");
  auto const body = m.dict_find_string_value("msg");
  if (peer && !name.empty() && !body.empty())
    peer->send_extended(std::string(name.data(), name.size()),
                        std::span<char const>(body.data(), body.size()));
}

void session::cmd_set_unchoke_priority(lt::bdecode_node const& m) {
  // A negative priority wraps: -1 becomes 2^64 - 1, the plugin's no_priority.
  if (auto const peer = find_peer(m))
    peer->unchoke_priority =
        static_cast<std::uint64_t>(m.dict_find_int_value("priority", default_unchoke_priority));
}

void session::cmd_choke_all(lt::bdecode_node const&) {
  // The live peers are collected first because choke runs code outside this class, and a change it
  // made to peers_ could invalidate a loop over the table.
  std::vector<std::shared_ptr<bt_peer>> live;
  live.reserve(peers_.size());
  for (auto const& [id, weak] : peers_)
    if (auto p = weak.lock()) live.push_back(std::move(p));
  for (auto const& p : live) p->choke();
}

void session::cmd_ban_peer(lt::bdecode_node const& m) {
  if (auto const peer = find_peer(m)) peer->ban();
}

// Names add to those registered since the launch, and the whole list is sorted again. An element
// that is not a string still takes a place, as an empty name at the front.
void session::cmd_register_extensions(lt::bdecode_node const& m) {
  if (auto const msgs = m.dict_find_list("msgs")) {
    for (int i = 0; i < msgs.list_size(); ++i) {
      auto const e = msgs.list_at(i);
      if (e.type() == lt::bdecode_node::string_t)
        extension_names_.emplace_back(e.string_ptr(), static_cast<std::size_t>(e.string_length()));
      else
        extension_names_.emplace_back();
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt).
    std::sort(extension_names_.begin(), extension_names_.end());
  }
  auto const version = m.dict_find_string_value("version");
  // Stored before the receiver check, because stats_for reads it even when nobody listens for
  // alerts.
  helper_version_.assign(version.data(), version.size());
  if (!alert_receiver) return;
  kvtwallet::alert_wallet_running r;
  r.version = helper_version_;
  r.webui_port = static_cast<std::uint16_t>(m.dict_find_int_value("webui_port", 0));
  raise(r);
}

}  // namespace velmora::wallet
