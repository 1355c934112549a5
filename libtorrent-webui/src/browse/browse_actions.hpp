#pragma once
// The web UI's folder-browsing actions: "verify-path", "show-fs-picker",
// "foldercontents", "available_drives", "folder-size" and "restart". Each
// adds its members to the reply and reaches the platform only through the
// task handler (which may be null: then the platform answers nothing).
// "verify-path", "foldercontents" and "folder-size" look at this machine's
// folders and need the browse right (may_browse); without it the reply
// stays empty.
// They keep no state and take no lock; "show-fs-picker" holds the calling
// thread until the picker closes (the platform closes it at stop).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"

namespace velmora {

using tasks_ptr = velmora::external_task_handler*;

// "path" -> "exists": 1 when anything is there (links followed), else 0.
void verify_path_action(nlohmann::json& reply, std::string_view args,
                        velmora::permissions_interface const* perms, tasks_ptr tasks);

// "type" (file, folder, save; default file) and "ext" ("torrent" limits the
// choice to ".torrent" files) -> "path" (empty when cancelled), or
// "message": "invalid picker type".
void show_fs_picker_action(nlohmann::json& reply, std::string_view args,
                           velmora::permissions_interface const* perms, tasks_ptr tasks);

// "path", "folders" (default on), "files" (default off) -> "subfolders",
// "subfiles" (arrays of entries) and "meta".
void folder_contents_action(nlohmann::json& reply, std::string_view args,
                            velmora::permissions_interface const* perms, tasks_ptr tasks);

// -> "drives": one object per mounted volume.
void available_drives_action(nlohmann::json& reply, std::string_view args,
                             velmora::permissions_interface const* perms, tasks_ptr tasks);

// "path" -> "size" and "file_count" of the regular files below it, or
// "message": "Missing path". A failing status query of the path itself
// throws. The walk holds a server worker, so it is bounded: past
// max_entries entries, past max_time or once `stopping` says so it ends,
// and the reply adds "complete": false to the counts made so far.
struct folder_size_bounds {
  std::uint64_t max_entries = 200'000;
  std::chrono::milliseconds max_time{3000};
  std::function<bool()> stopping;  // may be empty
};
void folder_size_action(nlohmann::json& reply, std::string_view args,
                        velmora::permissions_interface const* perms, tasks_ptr tasks,
                        folder_size_bounds const& bounds);
// With the default bounds.
void folder_size_action(nlohmann::json& reply, std::string_view args,
                        velmora::permissions_interface const* perms, tasks_ptr tasks);

// Restarts the program to install a downloaded update. Needs the settings
// right (may_restart); without it nothing happens.
void restart_action(nlohmann::json& reply, std::string_view args,
                    velmora::permissions_interface const* perms, tasks_ptr tasks);

// One listing record as the web UI reads it: booleans for "read"/"write",
// "size" as a number (a float from 4294967295 up, as the web UI expects).
nlohmann::json listing_record_json(browser_record const& record);

}  // namespace velmora
