#pragma once
// Desktop Entry files (freedesktop.org): the program's own entries for the
// autostart folder and the applications folder. Pure functions; any thread.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One argument of an Exec key, quoted and escaped as the Desktop Entry
// format wants (a string value holding a quoted argument); nothing for text
// that cannot be written there (control characters).
std::optional<std::string> desktop_exec_argument(std::string_view arg);

// The keys of the "[Desktop Entry]" group (later ones win); other groups are
// skipped.
std::map<std::string, std::string> desktop_entry_keys(std::string_view text);

// Reads the Exec key back into its arguments (the inverse of the quoting);
// field codes such as %U stay as they are.
std::vector<std::string> desktop_exec_arguments(std::string_view exec_value);

// The running program's path (/proc/self/exe).
std::filesystem::path program_path();

}  // namespace velmora
