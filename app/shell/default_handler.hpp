#pragma once
// The program as the desktop's handler of ".torrent" files and "magnet"
// links: its entry $XDG_DATA_HOME/applications/velmora.desktop names both
// MIME types, and xdg-mime makes it their default (each run of xdg-mime is
// killed after 10 s). Handler names are desktop-file ids ("velmora.desktop"),
// compared without regard to case. Any thread; blocks while xdg-mime runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::default_handler {

inline constexpr std::string_view desktop_id = "velmora.desktop";

std::filesystem::path entry_path();
// Writes the applications entry (Exec = this program with %U).
bool write_entry();

// The MIME type for a file-name extension (GIO's database, "torrent" known
// even without it); nothing when there is none.
std::optional<std::string> type_for_extension(std::string const& extension);

bool set_default_app_for_file_extension(std::string const& extension);
bool set_default_url_scheme(std::string const& scheme);
// "torrent", then (only when that succeeded) "magnet".
bool set_default_app_for_torrent_extension_and_magnet();

std::optional<std::string> handler_for_extension(std::string const& extension);
std::optional<std::string> handler_for_scheme(std::string const& scheme);
bool is_app_default_handler_for_extension(std::string const& extension);
bool is_app_default_handler_for_scheme(std::string const& scheme);
bool is_app_default_handler_torrent_and_magnet();

// A dropped or opened name the program takes: its last path component is
// "torrent", or it starts with "magnet" (both without regard to case).
bool can_accept_file(std::string_view text);

}  // namespace velmora::default_handler
