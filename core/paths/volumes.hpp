#pragma once
// The mounted volumes a user can save to, for the folder browser.
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform_api.hpp"

namespace velmora {

// One record per writable volume, plus the root volume even when read-only:
// "name" (the mount point's last component; "Computer" for the root),
// "path" (the mount point; the home folder for the root) and "root" (the
// mount point). In the order of /proc/self/mounts.
std::vector<browser_record> mounted_volumes();

inline constexpr std::string_view root_volume_name = "Computer";

// mounted_volumes() over a mounts file in the /proc/self/mounts format.
// Kernel and virtual file systems (proc, sysfs, tmpfs, cgroup, overlay, ...)
// and mount points that are not folders are skipped; a volume is writable
// when it is not mounted "ro" and access(W_OK) grants writing to its mount
// point. The root record comes first when the file does not list "/".
std::vector<browser_record> mounted_volumes_from(std::string const& mounts_file,
                                                 std::string const& home);

// One line of a mounts file: where, which file system type, and whether
// mounted read-only.
struct mount_entry {
  std::string point;
  std::string type;
  bool read_only = false;
};

// The mounts of a text in the /proc/self/mounts format, in file order, read
// up to about 4 MiB: lines of fewer than four fields, and mount points that
// do not begin with "/", are skipped; a mount point mounted again keeps its
// first place and takes the newest mount's properties (the one that is
// visible).
std::vector<mount_entry> read_mounts(std::istream& in);

// A field of the mounts file with its octal escapes ("\040") decoded.
std::string decode_mount_field(std::string_view field);

}  // namespace velmora
