#include "libtorrent-webui/src/create/magnet_link_action.hpp"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"

namespace velmora {
namespace {

std::string hex_of(lt::sha256_hash const& h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : h) {
    auto const c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string magnet_prefix(std::string_view exact_topic) {
  return "magnet:?xt=urn:" + std::string(exact_topic);
}

}  // namespace

std::string build_magnet_link(lt::info_hash_t const& hashes, magnet_parts const& parts) {
  // The btih is the SHA-1 info-hash. A v2-only torrent has none: its
  // truncated SHA-256 would name another torrent, so it gets the multihash
  // form instead.
  std::string link = hashes.has_v1() ? magnet_prefix("btih:" + to_hex(hashes.v1))
                                     : magnet_prefix("btmh:1220" + hex_of(hashes.v2));
  if (!parts.name.empty()) link += "&dn=" + escape_arg(parts.name);
  if (!parts.web_seed.empty()) link += "&ws=" + escape_arg(parts.web_seed);
  for (auto const& tr : parts.trackers) link += "&tr=" + escape_arg(tr);
  return link;
}

void magnet_link_action(nlohmann::json& reply, std::string_view args_text,
                        velmora::permissions_interface const*,
                        velmora::torrent_history const& history) {
  auto const args = parse_action_args(args_text);
  auto const hash = args.find("hash");
  if (hash == args.end()) {
    reply["message"] = "no hash parameter";
    return;
  }

  std::vector<lt::torrent_status> current;
  std::vector<lt::torrent_status> pending;
  history.updated_since(0, current, pending);
  for (auto const& st : current) {
    if (torrent_key_hex(st.info_hashes) != hash->second) continue;
    magnet_parts parts;
    parts.name = st.name;
    for (auto const& tr : st.handle.trackers()) parts.trackers.push_back(tr.url);
    auto const url_seeds = st.handle.url_seeds();
    if (!url_seeds.empty()) {
      parts.web_seed = *url_seeds.begin();
    } else {
      auto const http_seeds = st.handle.http_seeds();
      if (!http_seeds.empty()) parts.web_seed = *http_seeds.begin();
    }
    reply["link"] = build_magnet_link(st.info_hashes, parts);
    return;
  }
  // The argument goes into a URI: escaping leaves a real hash unchanged and
  // keeps anything else from adding parameters of its own.
  reply["link"] = magnet_prefix("btih:" + escape_arg(hash->second));
}

}  // namespace velmora
