// Which torrents an action works on: the "&hash=" values of its arguments.
#include <libtorrent/sha1_hash.hpp>

#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

std::vector<lt::torrent_status> velmora_webui::get_selected_torrents(std::string_view args) const {
  std::vector<lt::torrent_status> selected;
  if (ctx_.history == nullptr) return selected;
  constexpr std::string_view marker = "&hash=";
  // A "hash=" at the very start of the text has no "&" before it and is
  // not seen.
  for (std::size_t at = args.find(marker); at != std::string_view::npos;
       at = args.find(marker, at + marker.size())) {
    std::size_t const begin = at + marker.size();
    std::size_t end = args.find('&', begin);
    if (end == std::string_view::npos) end = args.size();
    std::string_view const value = args.substr(begin, end - begin);
    lt::sha1_hash key;
    if (value.size() != 40 || !velmora::from_hex(value, key)) continue;
    lt::torrent_status st = ctx_.history->get_torrent_status(key);
    if (st.handle.is_valid()) selected.push_back(std::move(st));
  }
  return selected;
}

}  // namespace velmora
