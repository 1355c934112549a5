/*
 * Carries out the web UI's requests about this machine's paths: checking one, picking one, listing
 * a folder or the volumes, measuring a folder, and restarting for an update. Results go into the
 * JSON reply, which the caller owns. Listings, the picker and the restart are delegated to the
 * tasks object, and a null one gives empty results or no action; the path check and the size count
 * go to the file system directly. Where a right is checked, a caller lacking it gets the reply
 * back untouched.
 */
#include "libtorrent-webui/src/browse/browse_actions.hpp"

#include <charconv>
#include <filesystem>

#include "libtorrent-webui/src/browse/action_rights.hpp"
#include "libtorrent-webui/src/browse/browser.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The picker's two arguments are read as the embedded server's own query
// reader does, into a 16-byte buffer: a longer value counts as absent.
constexpr std::size_t picker_arg_buffer = 16;

// Sizes from this value up are sent as floating-point numbers, smaller ones as integers.
constexpr std::uint64_t float_size_from = 4294967295ULL;

// A missing key reads as empty text, so the comparisons with "true" below turn an absent flag into
// false.
std::string record_value(browser_record const& r, std::string const& key) {
  auto const it = r.find(key);
  return it == r.end() ? std::string() : it->second;
}

// The foldercontents flags: absent or empty gives the default; otherwise
// true exactly when the value begins with t, T or 1.
bool listing_flag(action_arg_map const& args, std::string_view key, bool fallback) {
  auto const it = args.find(key);
  if (it == args.end() || it->second.empty()) return fallback;
  // "folders=0" is false and "files=True" is true, while "folders=" never gets here and keeps its
  // default.
  char const c = it->second.front();
  return c == 't' || c == 'T' || c == '1';
}

nlohmann::json listing_json(std::vector<browser_record> const& records) {
  auto out = nlohmann::json::array();
  for (auto const& r : records) out.push_back(listing_record_json(r));
  return out;
}

nlohmann::json meta_json(std::vector<browser_record> const& meta, std::string const& path) {
  // A usable answer is exactly three records: the parent, the drive's facts and the item's own
  // facts. Otherwise, as with the empty list a null tasks gives, the item is reported as neither
  // readable nor writable under the path asked for.
  if (meta.size() != 3) {
    return {{"read", false}, {"write", false}, {"item_path", path}};
  }
  auto drive = nlohmann::json::object();
  for (auto const& [k, v] : meta[1]) drive[k] = v;
  auto const& facts = meta[2];
  return {{"parent", record_value(meta[0], "path")},
          {"drive", std::move(drive)},
          {"top", record_value(facts, "top") == "true"},
          {"read", record_value(facts, "read") == "true"},
          {"write", record_value(facts, "write") == "true"},
          {"is_file", record_value(facts, "is_file") == "true"},
          {"item_path", record_value(facts, "item_path")},
          {"item_name", record_value(facts, "item_name")}};
}

}  // namespace

nlohmann::json listing_record_json(browser_record const& record) {
  nlohmann::json out = {{"name", record_value(record, "name")},
                        {"path", record_value(record, "path")},
                        {"read", record_value(record, "read") == "true"},
                        {"write", record_value(record, "write") == "true"}};
  std::string const size = record_value(record, "size");
  // Without a size the member is left out, so a reader can tell an unknown size from zero.
  if (!size.empty()) {
    std::uint64_t n = 0;
    auto const [end, err] = std::from_chars(size.data(), size.data() + size.size(), n);
    // 4294967294 stays an integer and 4294967295 goes out as a double. Text that from_chars
    // rejects also takes the second way: "-1" is no unsigned number and becomes -1.0.
    if (err == std::errc{} && n < float_size_from)
      out["size"] = n;
    else
      out["size"] = std::strtod(size.c_str(), nullptr);
  }
  return out;
}

void verify_path_action(nlohmann::json& reply, std::string_view args,
                        velmora::permissions_interface const* perms, tasks_ptr) {
  if (!may_browse(perms)) return;
  std::string const path = arg_or(parse_action_args(args), "path");
  std::error_code ec;
  auto const st = fs::status(path, ec);
  // A status that cannot be read, for instance for lack of access, is reported as 0, just like a
  // missing path.
  reply["exists"] = (!ec && fs::exists(st)) ? 1 : 0;
}

void show_fs_picker_action(nlohmann::json& reply, std::string_view args,
                           velmora::permissions_interface const*, tasks_ptr tasks) {
  fs_picker_descriptor desc;
  auto const type = get_query_var(args, "type", picker_arg_buffer);
  std::string const type_name = type.found() ? type.value : std::string();
  // An absent type means the file picker; an unknown one gets a message and no "path", and no
  // picker is opened.
  if (type_name.empty() || type_name == "file") {
    desc.type = 0;
  } else if (type_name == "folder") {
    desc.type = 1;
  } else if (type_name == "save") {
    desc.type = 2;
  } else {
    reply["message"] = "invalid picker type";
    return;
  }
  auto const ext = get_query_var(args, "ext", picker_arg_buffer);
  if (ext.found() && ext.value == "torrent") desc.file_types.emplace_back("Torrent", "torrent");
  reply["path"] = tasks != nullptr ? tasks->pick_path(std::move(desc)) : std::string();
}

void folder_contents_action(nlohmann::json& reply, std::string_view args_text,
                            velmora::permissions_interface const* perms, tasks_ptr tasks) {
  if (!may_browse(perms)) return;
  auto const args = parse_action_args(args_text);
  std::string const path = arg_or(args, "path");
  bool const folders = listing_flag(args, "folders", true);
  bool const files = listing_flag(args, "files", false);
  // Folders and files are fetched by separate calls so that each lands in its own member, and an
  // unwanted kind leaves its member out.
  auto list = [&](bool want_folders, bool want_files) {
    return tasks != nullptr ? tasks->list_directory(path, want_folders, want_files)
                            : std::vector<browser_record>{};
  };
  if (folders) reply["subfolders"] = listing_json(list(true, false));
  if (files) reply["subfiles"] = listing_json(list(false, true));
  // Asking for neither kind is how the three records for meta_json are obtained.
  reply["meta"] = meta_json(list(false, false), path);
}

void available_drives_action(nlohmann::json& reply, std::string_view,
                             velmora::permissions_interface const*, tasks_ptr tasks) {
  auto drives = nlohmann::json::array();
  if (tasks != nullptr) {
    for (auto const& volume : tasks->list_volumes()) {
      auto obj = nlohmann::json::object();
      for (auto const& [k, v] : volume) obj[k] = v;
      drives.push_back(std::move(obj));
    }
  }
  // Set even when there is nothing to list, so the member is an array in every reply.
  reply["drives"] = std::move(drives);
}

void folder_size_action(nlohmann::json& reply, std::string_view args_text,
                        velmora::permissions_interface const* perms, tasks_ptr tasks) {
  // The fifth argument selects the overload below, here with the default bounds.
  folder_size_action(reply, args_text, perms, tasks, folder_size_bounds{});
}

void folder_size_action(nlohmann::json& reply, std::string_view args_text,
                        velmora::permissions_interface const* perms, tasks_ptr,
                        folder_size_bounds const& bounds) {
  if (!may_browse(perms)) return;
  auto const args = parse_action_args(args_text);
  auto const path = args.find("path");
  // Only an absent path is caught here; "path=" with no value is a matter for the argument parser
  // and the file system.
  if (path == args.end()) {
    reply["message"] = "Missing path";
    return;
  }
  std::int64_t count = 0;
  std::uint64_t size = 0;
  bool complete = true;
  std::error_code ec;
  auto const st = fs::status(path->second, ec);
  // A missing path may set ec too, but it is let through to the walk; other status errors throw
  // and leave the reply unchanged.
  if (ec && st.type() != fs::file_type::not_found)
    throw fs::filesystem_error("status", path->second, ec);
  if (fs::is_regular_file(st)) {
    count = 1;
    size = fs::file_size(path->second);  // throws on failure
  } else {
    // The time limit becomes a fixed point on the steady clock, so changes of the system time
    // neither stretch nor shorten the walk.
    size_walk_limits const limits{.max_entries = bounds.max_entries,
                                  .deadline = std::chrono::steady_clock::now() + bounds.max_time,
                                  .stop = bounds.stopping};
    complete = accumulate_folder_size_within(path->second, count, size, limits);
  }
  reply["size"] = size;
  reply["file_count"] = count;
  // The member appears only when the walk did not finish; its absence means the totals are whole.
  if (!complete) reply["complete"] = false;
}

void restart_action(nlohmann::json&, std::string_view, velmora::permissions_interface const* perms,
                    tasks_ptr tasks) {
  // may_restart also refuses null rights. The reply is not used, so a refusal looks the same to
  // the caller as a restart that was passed on.
  if (!may_restart(perms)) return;
  if (tasks != nullptr) tasks->restart_for_update();
}

}  // namespace velmora
