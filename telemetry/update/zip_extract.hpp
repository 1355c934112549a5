#pragma once
// Unpacks a zip archive into a fresh private folder, refusing the whole
// archive at the first entry that could escape or lie:
//   - names that are absolute, hold "..", ".", empty parts or a backslash,
//     or that repeat an earlier name;
//   - symlinks, devices, FIFOs; set-user-ID, set-group-ID and sticky bits;
//   - encrypted entries, unknown compression;
//   - a body whose byte count or CRC-32 differs from the entry's header
//     (counted while writing, so a lying size never writes past its cap);
//   - more entries, more bytes in all, or a bigger entry than the limits.
// Files are created O_EXCL|O_NOFOLLOW below the new folder only, 0700 when
// the archive marks them executable, else 0600; folders 0700. On a refusal
// the new folder is removed and nothing is left behind.
//
// Blocking; any thread.
#include <cstdint>
#include <string>
#include <system_error>

namespace velmora {

enum class zip_errc {
  cannot_open = 1,  // not a zip archive, or unreadable
  bad_name,         // absolute, "..", ".", empty part, backslash, duplicate
  special_entry,    // symlink, device, FIFO, set-ID or sticky bits
  encrypted,
  unsupported,  // a compression method other than stored or deflated
  corrupt,      // a body that does not inflate, a CRC or size that differs
  too_many_entries,
  too_large,     // an entry or the whole beyond the limits
  write_failed,  // the destination refused a file or folder
};
std::error_category const& zip_category();
inline std::error_code make_error_code(zip_errc e) { return {static_cast<int>(e), zip_category()}; }

struct zip_limits {
  std::uint32_t max_entries = 10000;
  std::uint64_t max_total = 512ull * 1024 * 1024;  // all bodies together
  std::uint64_t max_entry = 256ull * 1024 * 1024;
};

// Unpacks `archive` into a new folder made with mkdtemp below `parent`;
// returns that folder's path, or "" with `ec` set.
std::string zip_extract(std::string const& archive, std::string const& parent,
                        zip_limits const& limits, std::error_code& ec);

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::zip_errc> : std::true_type {};
