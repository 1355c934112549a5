/*
 * Reads folders, volumes and folder sizes from the file system and answers in string-to-string
 * records or counters. A listing goes from list_directory through list_directory_with to
 * list_entries or, when both flags are clear, to meta_records, the one case that needs the mounted
 * volumes. Both size functions share the recursive walk_sizes, with one size_walk passed by
 * reference so that nested folders spend from the same allowance. Listings let file system errors
 * throw, while size walks drop the entry or folder concerned and go on.
 */
#include "libtorrent-webui/src/browse/browser.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/paths/access_flags.hpp"
#include "core/paths/volumes.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Deeper trees than this are not walked for a size (a bind mount can make
// a folder contain itself).
constexpr int max_walk_depth = 256;

// 'A' (65) becomes 'a' (97); bytes from 128 up pass unchanged, so UTF-8 sequences stay intact.
// Unsigned values keep the order the same where plain char is signed.
unsigned char lower_byte(char c) {
  auto const u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

char const* flag(bool b) { return b ? "true" : "false"; }

bool begins_hidden(std::string const& name) { return !name.empty() && name.front() == '.'; }

// `root` is `path` itself or a folder above it.
bool covers(std::string_view root, std::string_view path, char separator) {
  // An empty root would be a prefix of everything, and root.back() below needs at least one
  // character.
  if (root.empty() || path.substr(0, root.size()) != root) return false;
  if (path.size() == root.size() || root.back() == separator) return true;
  // The prefix must end at a component boundary: "/mnt/a" covers "/mnt/a/x" but not "/mnt/ab",
  // where the character at index 6 is 'b'.
  return path[root.size()] == separator;
}

browser_record listing_record(fs::path const& p, std::string const& name) {
  bool readable = false;
  bool writable = false;
  bool hidden = false;
  path_access_flags(p.native(), readable, writable, hidden);
  return {
      {"name", name}, {"path", p.native()}, {"read", flag(readable)}, {"write", flag(writable)}};
}

std::vector<browser_record> list_entries(fs::path const& folder, bool folders, bool files) {
  std::vector<browser_record> out;
  fs::directory_iterator it(folder);  // throws when the folder cannot be opened
  // Advancing the iterator throws on a read error, so a listing is not silently cut short.
  for (auto const& entry : it) {
    std::string const name = entry.path().filename().native();
    if (begins_hidden(name)) continue;
    // Links are listed as what they point to; a dangling one is nothing.
    std::error_code ec;
    auto const st = fs::status(entry.path(), ec);
    if (ec) continue;
    // A folder named "__MACOSX" falls through to the file test and fails it, so it is left out
    // whatever the flags are.
    if (folders && fs::is_directory(st) && name != "__MACOSX") {
      out.push_back(listing_record(entry.path(), name));
    } else if (files && fs::is_regular_file(st)) {
      auto record = listing_record(entry.path(), name);
      record["size"] = std::to_string(fs::file_size(entry.path()));  // throws on failure
      out.push_back(std::move(record));
    }
  }
  sort_by_name(out);
  return out;
}

std::vector<browser_record> meta_records(std::string const& path, fs::path const& listed,
                                         std::vector<browser_record> volumes) {
  sort_by_name(volumes);
  std::vector<browser_record> out;
  // The callers' three records have fixed positions: parent, volume, item. The parent comes from
  // the text alone, so "/data/x" gives "/data" and "/" gives itself.
  out.push_back({{"path", fs::path(path).parent_path().native()}});

  std::string const root = volume_root_in(path, '/', volumes);
  browser_record volume;
  bool top = false;
  for (auto const& v : volumes) {
    auto const r = v.find("root");
    if (r == v.end() || r->second != root) continue;
    volume = v;
    top = r->second == path;
    break;
  }
  // Still empty when no volume has this root; it is pushed all the same to keep the item record
  // third.
  out.push_back(std::move(volume));

  bool readable = false;
  bool writable = false;
  bool hidden = false;
  // The rights are those of the listed folder, which for a file is its parent; the item fields
  // below describe `path` itself.
  path_access_flags(listed.native(), readable, writable, hidden);
  std::error_code ec;
  bool const is_folder = fs::is_directory(fs::status(path, ec));
  out.push_back({{"top", flag(top)},
                 {"read", flag(readable)},
                 {"write", flag(writable)},
                 {"is_file", flag(!is_folder)},
                 {"item_path", path},
                 {"item_name", fs::path(path).filename().native()}});
  return out;
}

// One walk's state: what it may still spend, and whether it was cut short.
struct size_walk {
  // Held by reference: the limits must outlive the walk.
  size_walk_limits const& limits;
  std::uint64_t entries = 0;
  // Stays set, so each enclosing folder also ends at its next entry once a nested one was cut.
  bool cut = false;

  // Counts one entry; false (and cut from then on) when the walk must end.
  bool next_entry() {
    if (cut) return false;
    // The count rises before the comparison: with max_entries 2, the third entry cuts the walk and
    // is not added to the totals.
    if (++entries > limits.max_entries || std::chrono::steady_clock::now() >= limits.deadline ||
        (limits.stop && limits.stop()))
      cut = true;
    return !cut;
  }
};

void walk_sizes(fs::path const& folder, std::int64_t& file_count, std::uint64_t& total_size,
                bool in_bundle, int depth, size_walk& walk) {
  // The start folder has depth 0, so folders at depth 256 are still read and those at 257 are
  // passed over without marking the walk as cut.
  if (depth > max_walk_depth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Advanced with an error code, because a range-based loop would throw out of the whole walk.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (!walk.next_entry()) return;
    try {
      auto const& entry = *it;
      std::string const name = entry.path().filename().native();
      if (begins_hidden(name)) continue;
      // The link itself is examined, not its target. A symbolic link is thus neither file nor
      // folder here and cannot lead the walk in circles.
      auto const st = entry.symlink_status();
      if (fs::is_regular_file(st)) {
        // The size is read first: if that throws, neither counter has changed for this entry.
        total_size += entry.file_size();
        if (!in_bundle) ++file_count;
      } else if (fs::is_directory(st)) {
        // Once set, the mark is inherited by all deeper levels: "Foo.app/Contents/a" adds its
        // bytes but no file.
        bool const bundle = in_bundle || entry.path().extension() == ".app";
        walk_sizes(entry.path(), file_count, total_size, bundle, depth + 1, walk);
      }
    } catch (fs::filesystem_error const&) {
      // This entry is left out; the walk goes on.
    }
  }
}

}  // namespace

bool browser_name_less(std::string_view a, std::string_view b) {
  // "apple" sorts before "Banana" although 'B' (66) is less than 'a' (97). Names differing only in
  // ASCII case count as equal, so their relative order is unspecified.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower_byte(x) < lower_byte(y); });
}

void sort_by_name(std::vector<browser_record>& records) {
  std::sort(records.begin(), records.end(), [](browser_record const& a, browser_record const& b) {
    // A record without a name compares as an empty one and sorts to the front.
    auto const na = a.find("name");
    auto const nb = b.find("name");
    return browser_name_less(na == a.end() ? std::string_view() : std::string_view(na->second),
                             nb == b.end() ? std::string_view() : std::string_view(nb->second));
  });
}

std::string volume_root_in(std::string_view path, char separator,
                           std::vector<browser_record> const& volumes) {
  if (path.empty() || path.front() != separator) return {};
  // The file system root is the fallback, so an absolute path gets an answer even from an empty
  // volume list.
  std::string best(1, separator);
  for (auto const& v : volumes) {
    auto const r = v.find("root");
    if (r == v.end()) continue;
    // The longest match wins: for "/mnt/usb/a", "/mnt/usb" beats "/mnt" in either order.
    if (r->second.size() > best.size() && covers(r->second, path, separator)) best = r->second;
  }
  return best;
}

std::vector<browser_record> list_directory_with(std::string const& path, bool folders, bool files,
                                                std::vector<browser_record> const& volumes) {
  fs::path listed(path);
  std::error_code ec;
  // A missing path also moves up to its parent, one level only; if that cannot be opened either,
  // list_entries throws.
  if (!fs::is_directory(fs::status(listed, ec))) listed = listed.parent_path();
  if (folders || files) return list_entries(listed, folders, files);
  return meta_records(path, listed, volumes);
}

std::vector<browser_record> list_directory(std::string const& path, bool folders, bool files) {
  if (folders || files) return velmora::list_directory_with(path, folders, files, {});
  return velmora::list_directory_with(path, false, false, mounted_volumes());
}

std::vector<browser_record> list_volumes() {
  auto volumes = mounted_volumes();
  velmora::sort_by_name(volumes);
  return volumes;
}

std::string volume_root_of(std::string_view path, char separator) {
  return velmora::volume_root_in(path, separator, mounted_volumes());
}

bool accumulate_folder_size_within(std::string const& path, std::int64_t& file_count,
                                   std::uint64_t& total_size, size_walk_limits const& limits) {
  size_walk walk{limits};
  // The counters are added to, not reset, so the caller must set their starting values.
  walk_sizes(path, file_count, total_size, false, 0, walk);
  return !walk.cut;
}

void accumulate_folder_size(std::string const& path, std::int64_t& file_count,
                            std::uint64_t& total_size, bool in_bundle) {
  // Limits at their maximum and no stop question let the shared walk run to its end. With
  // in_bundle set, no file raises file_count.
  velmora::size_walk_limits const unbounded{
      .max_entries = std::numeric_limits<std::uint64_t>::max(),
      .deadline = std::chrono::steady_clock::time_point::max(),
      .stop = {}};
  velmora::size_walk walk{unbounded};
  velmora::walk_sizes(path, file_count, total_size, in_bundle, 0, walk);
}

}  // namespace velmora
