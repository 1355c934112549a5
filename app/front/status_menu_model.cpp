/*
 * Builds the menu as a new list on each call and keeps no state, so a caller can compare one
 * result with the last.
 */
#include "app/front/status_menu_model.hpp"

#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>

namespace velmora::front {

std::vector<menu_entry> menu_for_opening(std::vector<menu_entry> const& fixed,
                                         std::size_t torrent_index, menu_inputs const& in) {
  // The first loop indexes fixed up to this bound; a larger value would read past its end.
  torrent_index = std::min(torrent_index, fixed.size());
  std::vector<menu_entry> out;
  out.reserve(fixed.size() + in.rows.size() + 1);
  // Works on a copy: commands get fresh flags, other kinds pass unchanged, and fixed stays as it
  // was.
  auto add_fixed = [&](menu_entry e) {
    if (e.type == menu_entry::kind::command) {
      e.enabled = boost::algorithm::iequals(e.id, tutorial_item_id) ? in.tutorial_enabled : true;
      if (e.id == dock_icon_item_id) e.checked = !in.app_in_background;
    }
    out.push_back(std::move(e));
  };
  for (std::size_t i = 0; i < torrent_index; ++i) add_fixed(fixed[i]);
  for (auto const& row : in.rows) {
    // Rows carry no action, so they only inform.
    out.push_back(menu_entry{menu_entry::kind::row, {}, row.title, false, std::nullopt, -1});
  }
  // With three fixed items, torrent_index 2 and two rows, this lands at index 4 and the last fixed
  // item at 5.
  out.push_back(menu_entry{menu_entry::kind::separator, {}, {}, true, std::nullopt, -1});
  for (std::size_t i = torrent_index; i < fixed.size(); ++i) add_fixed(fixed[i]);
  return out;
}

// An empty id matches the first entry without one, such as a torrent row.
std::optional<std::size_t> find_by_id(std::vector<menu_entry> const& entries, std::string_view id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return i;
  }
  return std::nullopt;
}

std::string escape_mnemonic(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte suits UTF-8, where '_' never occurs inside a multibyte character; "a_b"
  // gives "a__b".
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

}  // namespace velmora::front
