/*
 * Converts between the engine's values and what the web UI shows or sends. The functions share no
 * state, and only tracker_list_text asks the engine for anything; the rest work on values passed
 * in. web_priority and engine_priority are two directions of one mapping, so a change to one needs
 * a matching change in the other.
 */
#include "libtorrent-webui/src/details/detail_texts.hpp"

#include <libtorrent/announce_entry.hpp>

#include "libtorrent-webui/src/settings/own_settings.hpp"

namespace velmora {

std::string tracker_list_text(lt::torrent_handle const& h) {
  // The four characters, not a line break: the web UI splits on them.
  constexpr std::string_view separator = "\\r\\n";
  std::vector<lt::announce_entry> trackers;
  try {
    // An engine call on a handle whose torrent is gone throws.
    trackers = h.trackers();
  } catch (lt::system_error const&) {
    return {};
  }
  std::string out;
  // Each tracker is compared with the one before it, so trackers of a tier must be adjacent.
  // Starting at 0 means a first tracker of tier 0 gets no separator in front. For a in tier 0 and
  // b in tier 1 the result is a, two separators, b, one separator.
  int tier = 0;
  for (auto const& t : trackers) {
    if (t.tier != tier) {
      out += separator;
      tier = t.tier;
    }
    out += t.url;
    out += separator;
  }
  return out;
}

std::string peer_flags_text(lt::peer_info const& p) {
  auto const has = [&](lt::peer_flags_t f) { return static_cast<bool>(p.flags & f); };
  std::string out;
  // Upload side: U is an interested peer we let download, u an interested one we choke, and ? one
  // that is unchoked but not interested. A choked peer without interest adds no letter. The
  // download side below follows the same pattern with D, d and K.
  if (has(lt::peer_info::remote_interested))
    out += has(lt::peer_info::choked) ? 'u' : 'U';
  else if (!has(lt::peer_info::choked))
    out += '?';
  if (has(lt::peer_info::interesting))
    out += has(lt::peer_info::remote_choked) ? 'd' : 'D';
  else if (!has(lt::peer_info::remote_choked))
    out += 'K';
  if (has(lt::peer_info::optimistic_unchoke)) out += 'O';
  if (has(lt::peer_info::snubbed)) out += 'S';
  // Added even when no letter came before it, so the space always divides state from origin and
  // transport.
  out += ' ';
  if (!has(lt::peer_info::local_connection)) out += 'I';
  if (p.source & lt::peer_info::dht) out += 'H';
  if (p.source & lt::peer_info::pex) out += 'X';
  if (p.source & lt::peer_info::lsd) out += 'L';
  if (has(lt::peer_info::rc4_encrypted))
    out += 'E';
  else if (has(lt::peer_info::plaintext_encrypted))
    out += 'e';
  if (has(lt::peer_info::on_parole)) out += 'F';
  if (has(lt::peer_info::utp_socket)) out += 'P';
  return out;
}

std::string endpoint_text(lt::tcp::endpoint const& ep) {
  auto const address = ep.address().to_string();
  auto const port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + address + "]:" + port;
  return address + ":" + port;
}

int web_priority(lt::download_priority_t p) {
  int v = static_cast<int>(static_cast<std::uint8_t>(p));
  // Without this, 1 would halve to 0 and a wanted file would look like a skipped one. Halving
  // loses detail: 4 and 5 both give 2, which engine_priority turns back into 4.
  if (v == 1) v = 2;
  return v / 2;
}

lt::download_priority_t engine_priority(int web) {
  auto const p = static_cast<std::uint8_t>(web);
  return lt::download_priority_t(static_cast<std::uint8_t>(p * 2));
}

std::vector<std::int64_t> file_index_args(std::string_view args) {
  constexpr std::string_view marker = "&f=";
  std::vector<std::int64_t> out;
  // Only an "f" with "&" before it counts. For "&f=3&f=-1&f=2x" the result is 3 and -1; the
  // negative one is kept here and dropped later by set_priority.
  for (std::size_t at = args.find(marker); at != std::string_view::npos;
       at = args.find(marker, at + marker.size())) {
    std::size_t i = at + marker.size();
    std::size_t const start = i;
    if (i < args.size() && (args[i] == '+' || args[i] == '-')) ++i;
    while (i < args.size() && args[i] >= '0' && args[i] <= '9') ++i;
    if (i < args.size() && args[i] != '&') continue;  // "2x" and the like
    out.push_back(leading_number(args.substr(start, i - start)));
  }
  return out;
}

}  // namespace velmora
