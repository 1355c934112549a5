#pragma once
// The status menu as data, apart from any toolkit: the fixed items of the
// menu's interface file, and, at each opening, the torrent rows of the dock
// menu inserted above the quit item with one separator after them. The GTK
// menu is rendered from this model and touched only where it differs.
// Plain values; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/desktop_front.hpp"

namespace velmora::front {

// Identifiers the menu's code looks for.
inline constexpr std::string_view dock_icon_item_id = "DockIconMenu";
inline constexpr std::string_view tutorial_item_id = "TutorialMenu";

struct menu_entry {
  enum class kind { command, row, separator };
  kind type = kind::command;
  std::string id;     // identifier of a fixed item ("" for rows)
  std::string title;  // shown literally
  bool enabled = true;
  std::optional<bool> checked;  // check items only
  int code = -1;                // command code, -1 for none
  bool operator==(menu_entry const&) const = default;
};

// What an opening of the menu depends on.
struct menu_inputs {
  dock_menu rows;
  bool app_in_background = false;
  bool tutorial_enabled = false;
};

// The menu for one opening: fixed[0, torrent_index), one disabled row per
// dock-menu item, a separator (also with no rows), fixed[torrent_index...).
// "DockIconMenu" (exact) is checked when the app is not in the background;
// an item whose id is "TutorialMenu" in any case is enabled exactly when
// tutorial_enabled; every other command is enabled. torrent_index past the
// end puts the rows last.
std::vector<menu_entry> menu_for_opening(std::vector<menu_entry> const& fixed,
                                         std::size_t torrent_index, menu_inputs const& in);

// Index of the first entry whose id equals id, or nothing.
std::optional<std::size_t> find_by_id(std::vector<menu_entry> const& entries, std::string_view id);

// The text with every '_' doubled: a toolkit that reads '_' as the access-key
// marker shows it literally.
std::string escape_mnemonic(std::string_view text);

}  // namespace velmora::front
