#pragma once
// Argument helpers of the web-UI actions this folder and the folder browser
// implement: the parsed argument map, the engine's escaping rules, the flag
// rule and the raw scan of repeated list arguments.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using action_arg_map = std::map<std::string, std::string, std::less<>>;

// Splits the raw argument text at "&", each piece at "="; a piece with at
// least two parts gives (first, second decoded with unescape_arg). A later
// duplicate replaces an earlier one; text after a second "=" is dropped.
action_arg_map parse_action_args(std::string_view args);

// "+" becomes a blank and "%" with two hexadecimal digits that byte; a
// malformed escape ends the value where it stands.
std::string unescape_arg(std::string_view text);

// Every byte but ASCII letters, digits and - _ ! . ~ * ( ) becomes "%xx"
// (lowercase hexadecimal digits).
std::string escape_arg(std::string_view text);

// False for exactly "false" or "0"; true for every other text, the empty
// one included.
bool arg_to_bool(std::string_view value);

// Every value that follows "&<key>=" in the raw text, left to right, each up
// to the next "&", decoded with unescape_arg. A key at the very start of the
// text (no "&" before it) is not seen.
std::vector<std::string> scan_list_arg(std::string_view args, std::string_view key);

// The value in map, or fallback when absent.
std::string arg_or(action_arg_map const& map, std::string_view key, std::string_view fallback = {});

}  // namespace velmora
