#pragma once
// The folder browser behind the web UI's path pickers: folder listings,
// facts about a path (its parent, its volume, its rights), the volume list
// and the size of a folder. The platform's list_directory and list_volumes
// call these; the actions reach them through the task handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform_api.hpp"

namespace velmora {

// With folders or files set: the entries of the folder `path` (or of its
// parent when `path` is not a folder) as listing records ("name", "path",
// "read", "write", and "size" for files), folders only with `folders`,
// regular files only with `files`; hidden names and "__MACOSX" are left
// out; a symbolic link is listed as what it points to (a dangling one not
// at all). Sorted by name without regard to ASCII case.
// With both clear: the three meta records of `path` — {"path": parent},
// the record of the volume holding it (or an empty one), and {"top",
// "read", "write", "is_file", "item_path", "item_name"}.
// Throws when the folder cannot be read or an entry's size cannot be.
std::vector<browser_record> list_directory(std::string const& path, bool folders, bool files);

// The mounted volumes, sorted by name as the listing is.
std::vector<browser_record> list_volumes();

// The mount point of the volume that holds `path`: the longest volume root
// that is `path` or a folder above it; "" for a relative path.
std::string volume_root_of(std::string_view path, char separator);

// Adds the regular files below the folder `path` to the two counters,
// without following symbolic links and skipping hidden names. Files inside
// an application bundle (a folder ending in ".app") count toward the size
// but not the file count. Errors below `path` only leave entries out.
void accumulate_folder_size(std::string const& path, std::int64_t& file_count,
                            std::uint64_t& total_size, bool in_bundle);

// How far one size walk may go: entries looked at (of any kind, hidden ones
// included), a deadline, and a stop question asked at each entry (the
// program is stopping). Any thread.
struct size_walk_limits {
  std::uint64_t max_entries = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> stop;  // may be empty
};

// accumulate_folder_size (in-bundle flag clear) within the limits; false
// when the walk was cut short, the counters then holding what was counted.
bool accumulate_folder_size_within(std::string const& path, std::int64_t& file_count,
                                   std::uint64_t& total_size, size_walk_limits const& limits);

// The listing's order: names lowered byte by byte (ASCII only, as unsigned
// bytes in the C locale), then compared as byte strings.
bool browser_name_less(std::string_view a, std::string_view b);
void sort_by_name(std::vector<browser_record>& records);

// volume_root_of over the given roots.
std::string volume_root_in(std::string_view path, char separator,
                           std::vector<browser_record> const& volumes);

// list_directory with the meta records computed over the given volumes.
std::vector<browser_record> list_directory_with(std::string const& path, bool folders, bool files,
                                                std::vector<browser_record> const& volumes);

}  // namespace velmora
