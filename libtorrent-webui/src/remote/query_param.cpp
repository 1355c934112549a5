#include "libtorrent-webui/src/remote/query_param.hpp"

namespace velmora::remote {

std::string query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  // Every round moves past at least one "&": bounded by the query's length.
  while (pos < query.size()) {
    auto const eq = query.find('=', pos);
    if (eq == std::string_view::npos) return {};
    auto const amp = query.find('&', eq + 1);
    if (query.substr(pos, eq - pos) == name)
      return std::string(query.substr(eq + 1, amp == std::string_view::npos ? amp : amp - eq - 1));
    if (amp == std::string_view::npos || amp + 1 == query.size()) return {};
    pos = amp + 1;
  }
  return {};
}

}  // namespace velmora::remote
