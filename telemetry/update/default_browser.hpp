#pragma once
// The user's default web browser as the desktop records it: the first
// desktop-file ID given for "x-scheme-handler/https" (then "http") in the
// "[Default Applications]" groups of the XDG mimeapps.list files, read in
// the XDG order. No process is started. Any thread.
#include <string>
#include <vector>

namespace velmora {

// The mimeapps.list files in the order they are consulted: for each of
// $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications and
// $XDG_DATA_DIRS/applications (with the usual defaults), first the
// "<desktop>-mimeapps.list" of each $XDG_CURRENT_DESKTOP entry, then
// "mimeapps.list".
std::vector<std::string> mimeapps_files();

// The handler's desktop-file ID in `files` ("firefox-esr.desktop"), or "".
std::string default_browser_in(std::vector<std::string> const& files);

// default_browser_in(mimeapps_files()).
std::string default_browser();

// A browser's file name without its extension and without any "Google ":
// "Google Chrome.app" gives "Chrome"; "" stays "".
std::string browser_name_from_file(std::string_view file_name);

// browser_name_from_file(default_browser()).
std::string default_browser_name();

}  // namespace velmora
