#pragma once
// The hand-over message a second launch sends the running instance: one
// JSON array of strings (files made absolute, links as given), at most
// max_handover_bytes long. Pure functions; any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::size_t max_handover_bytes = 64 * 1024;

// The message for items, or nothing when it would be too long.
std::optional<std::string> encode_handover(std::vector<std::string> const& items);

// The items of a message; nothing unless it is exactly one JSON array whose
// elements are all strings and it is at most max_handover_bytes long.
std::optional<std::vector<std::string>> parse_handover(std::string_view message);

// What a second launch sends for one command-line argument: a link (it has a
// URL scheme and names no existing file) unchanged; a path made absolute
// against cwd (not resolved), as a file:// URL when it is not UTF-8.
std::string handover_item(std::string const& arg, std::filesystem::path const& cwd);

// What the running instance opens for a handed-over item: a magnet or
// http(s) link with its scheme in lower case, a file:// URL or an absolute
// path of a ".torrent" file (that case) as a path; nothing for anything else.
std::optional<std::string> item_to_open(std::string const& item);

}  // namespace velmora
