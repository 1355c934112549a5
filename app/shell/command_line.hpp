#pragma once
// The program's command line: velmora [--headless] [FILE|URL]...
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

struct command_line {
  bool headless = false;  // no windows even when a display is there
  bool help = false;
  std::vector<std::string> items;  // torrent files and links to open
};

inline constexpr char const* usage_text = "usage: velmora [--headless] [FILE|URL]...\n";

// Nothing for an unknown option. "--" ends the options.
std::optional<command_line> parse_command_line(std::span<char const* const> args);

}  // namespace velmora
