/*
 * Lists the volumes offered as places to save to. The mounts file is read line by line into
 * entries, with one entry per mount point, and these are then filtered by type, options and access
 * to become browser records. Filtering comes after merging, so a tmpfs mounted over a disk hides
 * that disk instead of leaving its older entry in the list. The root skips the filters and is
 * added when the file lacks it.
 */
#include "core/paths/volumes.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths/user_folders.hpp"

namespace velmora {

namespace {

// Tested before each line is read, so the last line may run past it.
constexpr std::size_t max_mounts_size = 4 * 1024 * 1024;

// File systems that are the kernel's views, memory or container plumbing, not
// places to keep downloads.
constexpr std::array<std::string_view, 29> pseudo_types = {
    "proc",        "sysfs",    "devpts",      "devtmpfs",   "tmpfs",          "ramfs",
    "cgroup",      "cgroup2",  "securityfs",  "debugfs",    "tracefs",        "mqueue",
    "hugetlbfs",   "pstore",   "bpf",         "autofs",     "fusectl",        "configfs",
    "binfmt_misc", "efivarfs", "rpc_pipefs",  "nsfs",       "selinuxfs",      "overlay",
    "squashfs",    "nfsd",     "fuse.portal", "fuse.lxcfs", "fuse.gvfsd-fuse"};

bool is_pseudo(std::string_view type) {
  return std::find(pseudo_types.begin(), pseudo_types.end(), type) != pseudo_types.end();
}

// Compares whole options between commas, so "ro" is not found in "errors=remount-ro".
bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Fields are separated by single spaces; spaces inside a field are escaped.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto sp = line.find_first_of(" \t");
    // A separator at the very start means an empty field, which is skipped, so repeated blanks do
    // not shift the later fields.
    if (sp != 0) out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Follows symbolic links; a path that cannot be examined counts as no folder.
bool is_folder(std::string const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

browser_record root_record(std::string const& home) {
  return {{"name", std::string(root_volume_name)},
          {"path", home.empty() ? std::string("/") : home},
          {"root", "/"}};
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands, and the bounds test
    // keeps a cut-off escape at the end from reading past the field.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out += static_cast<char>(v & 0xff);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<mount_entry> read_mounts(std::istream& in) {
  std::vector<mount_entry> mounts;
  std::string line;
  std::size_t total = 0;
  while (total < max_mounts_size && std::getline(in, line)) {
    total += line.size() + 1;
    auto f = fields(line);
    if (f.size() < 4) continue;
    // Fields 1 to 3 are the mount point, type and options. Decoding must follow the splitting, or
    // a space within a mount point would break it in two.
    mount_entry e{decode_mount_field(f[1]), decode_mount_field(f[2]), has_option(f[3], "ro")};
    if (e.point.empty() || e.point.front() != '/') continue;
    auto same = std::find_if(mounts.begin(), mounts.end(),
                             [&](mount_entry const& m) { return m.point == e.point; });
    if (same != mounts.end())
      *same = std::move(e);
    else
      mounts.push_back(std::move(e));
  }
  return mounts;
}

std::vector<browser_record> mounted_volumes_from(std::string const& mounts_file,
                                                 std::string const& home) {
  std::vector<browser_record> out;
  bool root_listed = false;
  // A file that cannot be opened yields no mounts, and the result is then the root record alone.
  std::ifstream in(mounts_file, std::ios::binary);
  for (auto const& m : read_mounts(in)) {
    if (m.point == "/") {
      // The root is always offered, as the way to the home folder.
      out.push_back(root_record(home));
      root_listed = true;
      continue;
    }
    if (is_pseudo(m.type) || m.read_only || !is_folder(m.point)) continue;
    // The mount options say nothing of this user's rights, so a volume mounted writable can still
    // be refused here.
    if (::access(m.point.c_str(), W_OK) != 0) continue;
    out.push_back({{"name", last_component(m.point)}, {"path", m.point}, {"root", m.point}});
  }
  if (!root_listed) out.insert(out.begin(), root_record(home));
  return out;
}

std::vector<browser_record> mounted_volumes() {
  return velmora::mounted_volumes_from("/proc/self/mounts", velmora::home_folder());
}

}  // namespace velmora
