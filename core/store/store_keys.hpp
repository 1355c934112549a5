#pragma once
// Which keys the web UI reaches through "/store": every key that begins with
// "/store" in any letter case (a prefix match, not a path-segment match).
// Such keys live in the table the HTTP face serves, whatever their type.
#include <string_view>

namespace velmora {

constexpr bool is_web_store_key(std::string_view path) {
  constexpr std::string_view prefix = "/store";
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace velmora
