#pragma once
// Argument helpers shared by the web UI's actions.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmora {

// The argument text as name -> value: split at every "&", each piece at
// every "="; a piece with at least two parts gives (first, second decoded:
// "%xx" escapes, "+" as a space, decoding ending at a malformed escape).
// Text after a second "=" is dropped, a later duplicate replaces an earlier
// one, a piece without "=" is ignored.
std::map<std::string, std::string, std::less<>> parse_query_args(std::string_view args);

// False for exactly "false" or "0"; true for every other text, the empty one
// included.
bool setting_value_to_bool(std::string_view text);

// Whether a file can be created and deleted in the folder: a probe file named
// by the steady clock's tick count is created, closed and deleted.
bool is_folder_writable(std::string const& folder);

// Bytes available to the user on the volume holding path; -1 when the volume
// cannot be queried.
std::int64_t free_disk_space(std::string const& path);

}  // namespace velmora
