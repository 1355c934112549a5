#pragma once
// Opening a torrent's folder in the desktop's file manager: which folder,
// and the command that opens it without a shell.
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace velmora {

// The torrent's folder: the save path, with the torrent's name below it
// unless the torrent is a single file (or has no name).
std::string torrent_folder(lt::torrent_status const& st, lt::torrent_info const& ti);

// The command that opens folder: "xdg-open" and the folder's absolute path
// as one file:// URI (percent-encoded, so no byte of the name can act as an
// option or be read by a shell). None when folder is not a directory.
std::optional<std::vector<std::string>> open_folder_command(std::string const& folder);

// Starts argv[0] (looked up in PATH) with argv as its arguments, without a
// shell, and reaps it in the background. False when it could not start.
bool spawn_program(std::vector<std::string> const& argv);

// Whether this process runs in a desktop session (DISPLAY or
// WAYLAND_DISPLAY set), where a file manager can show a folder.
bool in_desktop_session();

}  // namespace velmora
