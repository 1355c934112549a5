/*
 * Refuses or accepts a drag by its mask, then its type list, then its items, so an accepted drop
 * has at least one URL.
 */
#include "app/front/drop_rule.hpp"

#include <algorithm>

namespace velmora::front {

std::optional<std::vector<std::string>> dropped_file_urls(drag_info const& drag) {
  if ((drag.source_mask & drag_operation_link) == 0) return std::nullopt;
  if (std::find(drag.types.begin(), drag.types.end(), pasteboard_file_url) == drag.types.end())
    return std::nullopt;
  std::vector<std::string> urls;
  for (auto const& item : drag.items) {
    auto it = std::find_if(item.strings.begin(), item.strings.end(),
                           [](auto const& s) { return s.first == pasteboard_file_url; });
    // An item without a file URL is skipped; it does not refuse the whole drop.
    if (it != item.strings.end()) urls.push_back(it->second);
  }
  if (urls.empty()) return std::nullopt;
  return urls;
}

}  // namespace velmora::front
