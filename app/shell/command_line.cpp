/*
 * Sorts the arguments into two flags and a list of items, giving up at the first unknown option.
 */
#include "app/shell/command_line.hpp"

#include <string_view>

namespace velmora {

std::optional<command_line> parse_command_line(std::span<char const* const> args) {
  command_line out;
  bool options = true;
  for (std::string_view a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--headless") {
      out.headless = true;
    } else if (options && (a == "--help" || a == "-h")) {
      out.help = true;
    } else if (options && a.size() > 1 && a.front() == '-') {
      // A lone "-" is too short to match and becomes an item.
      return std::nullopt;
    } else {
      out.items.emplace_back(a);
    }
  }
  return out;
}

}  // namespace velmora
