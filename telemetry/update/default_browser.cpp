/*
 * Finds the default browser by reading desktop configuration files, without asking a running
 * service. mimeapps_files builds the ordered list of paths from the environment,
 * default_browser_in searches them with handler_in, and browser_name_from_file turns the ID found
 * into a display name. Missing files and unset variables are no errors: they lead to the next
 * candidate and finally to "".
 */
#include "telemetry/update/default_browser.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include "net/ascii.hpp"

namespace velmora {
namespace {

// Accepts a value only when it begins with '/', so an unset, empty or relative one gives the
// fallback. For a colon-separated list this tests just the first entry.
std::string env_or(char const* name, std::string fallback) {
  char const* v = std::getenv(name);
  return (v != nullptr && *v == '/') ? std::string(v) : std::move(fallback);
}

// Drops empty items: "a;;b;" gives "a" and "b".
std::vector<std::string> split_list(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t const end = text.find(sep);
    std::string_view const item = text.substr(0, end);
    if (!item.empty()) out.emplace_back(item);
    // Needed for the last item: npos + 1 wraps to 0, so remove_prefix would take nothing off and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Dropping '\r' at the end lets files with CRLF line ends match as well.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The first desktop-file ID for `mime` in the file's "[Default Applications]".
std::string handler_in(std::string const& path, std::string_view mime) {
  std::ifstream in(path);
  std::string line;
  bool in_defaults = false;
  // A mimeapps.list is a few lines; a runaway file is not read to its end.
  for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
    std::string_view const l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Any other group header switches matching off again, so entries of other groups are not
      // taken for defaults.
      in_defaults = l == "[Default Applications]";
      continue;
    }
    if (!in_defaults) continue;
    std::size_t const eq = l.find('=');
    if (eq == std::string_view::npos || !net::iequals(trim(l.substr(0, eq)), mime)) continue;
    auto ids = split_list(trim(l.substr(eq + 1)), ';');
    // An entry with no ID, such as "type=;", does not end the search; a later line for the same
    // type can still answer.
    if (!ids.empty()) return ids.front();
  }
  return {};
}

}  // namespace

std::vector<std::string> mimeapps_files() {
  std::string const home = env_or("HOME", "");
  std::vector<std::string> desktops;
  if (char const* d = std::getenv("XDG_CURRENT_DESKTOP"))
    for (auto& name : split_list(d, ':')) {
      // File names carry the desktop in lower case: "GNOME" leads to "gnome-mimeapps.list". The
      // order of the variable's entries is kept.
      for (auto& c : name) c = net::ascii_lower(c);
      desktops.push_back(name);
    }

  std::vector<std::string> dirs;
  dirs.push_back(env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config"));
  for (auto& d : split_list(env_or("XDG_CONFIG_DIRS", "/etc/xdg"), ':')) dirs.push_back(d);
  dirs.push_back(env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share") +
                 "/applications");
  for (auto& d : split_list(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
    dirs.push_back(d + "/applications");

  std::vector<std::string> files;
  for (auto const& dir : dirs) {
    // Drops relative entries of the lists, and the empty config directory that results when HOME
    // is unusable too.
    if (dir.empty() || dir.front() != '/') continue;
    for (auto const& desktop : desktops) files.push_back(dir + "/" + desktop + "-mimeapps.list");
    files.push_back(dir + "/mimeapps.list");
  }
  return files;
}

std::string default_browser_in(std::vector<std::string> const& files) {
  // The scheme is the outer loop, so an https handler in the last file beats an http handler in
  // the first.
  for (std::string_view mime : {"x-scheme-handler/https", "x-scheme-handler/http"})
    for (auto const& f : files)
      if (auto id = handler_in(f, mime); !id.empty()) return id;
  return {};
}

std::string default_browser() { return default_browser_in(mimeapps_files()); }

std::string browser_name_from_file(std::string_view file_name) {
  // Cuts at the last dot only: "a.b.desktop" gives "a.b". Without a dot rfind returns npos and the
  // whole name stays.
  std::string name(file_name.substr(0, file_name.rfind('.')));
  // 7 is the length of the searched text with its space. Each pass shortens the name, so the loop
  // ends.
  for (std::size_t p; (p = name.find("Google ")) != std::string::npos;) name.erase(p, 7);
  return name;
}

std::string default_browser_name() { return browser_name_from_file(default_browser()); }

}  // namespace velmora
