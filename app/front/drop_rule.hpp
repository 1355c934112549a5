#pragma once
// Which dropped items a status icon takes: links only, file URLs only. Tray
// icons on Linux take no drags, so nothing feeds this yet; it keeps the rule
// for a front that can. Pure; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::front {

inline constexpr std::uint32_t drag_operation_link = 2;
inline constexpr std::string_view pasteboard_file_url = "public.file-url";
inline constexpr std::string_view pasteboard_url = "public.url";

// One item of the dragged data: its types with the string of each.
struct dragged_item {
  std::vector<std::pair<std::string, std::string>> strings;  // type -> string, in type order
};

struct drag_info {
  std::uint32_t source_mask = 0;   // operations the source allows
  std::vector<std::string> types;  // the types of the dragged data as a whole
  std::vector<dragged_item> items;
};

// The URLs to hand to the drop handler, in item order, or nothing when the
// drop is refused: the mask lacks the link operation, the data has no file
// URL type, or no item carries a file URL.
std::optional<std::vector<std::string>> dropped_file_urls(drag_info const& drag);

}  // namespace velmora::front
