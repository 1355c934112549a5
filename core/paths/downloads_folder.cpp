/*
 * Works out which folder downloads go to and creates it on request. A configured folder comes
 * first, then the one named in the user-dirs file, then Downloads under the home folder. The
 * creating function repeats this lookup and acts only when its argument matches the result.
 */
#include "core/paths/downloads_folder.hpp"

#include <filesystem>

#include "core/base/atomic_file.hpp"
#include "core/base/config.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/user_folders.hpp"

namespace velmora {

namespace {

constexpr std::size_t max_user_dirs_size = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of a double-quoted shell word, escapes undone; nothing when the
// quotes do not close.
std::optional<std::string> unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // The closing quote must be the last character: "a"b gives nothing.
    if (c == '"') return i + 1 == v.size() ? std::optional<std::string>(out) : std::nullopt;
    // Consuming the next character here keeps an escaped quote from ending the value: "a\"b" gives
    // a"b.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> download_dir_from_user_dirs(std::string_view text,
                                                       std::string_view home) {
  std::optional<std::string> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    auto value = unquote(trim(line.substr(key.size())));
    if (!value) continue;
    std::string_view v = *value;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      // Without a home folder this assignment is passed over and an earlier match stands.
      if (home.empty()) continue;
      // Five is the length of $HOME: with home /home/u, $HOME/Downloads becomes /home/u/Downloads.
      found = std::string(home) + std::string(v.substr(5));
    } else if (v.starts_with('/')) {
      found = std::string(v);
    }
    // Later assignments win, as when the shell reads the file.
  }
  return found;
}

std::error_code make_default_downloads_folder(std::string const& folder) {
  namespace fs = std::filesystem;
  // The texts are compared exactly, so a different spelling of the default folder does not match
  // and nothing is made.
  if (folder.empty() || folder != downloads_folder_path()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // create_directories makes each missing level with mkdir(0777), so the
  // umask decides the mode.
  fs::create_directories(folder, ec);
  if (ec) return ec;
  // Success is judged by what now stands at the path; ec can be empty here when that is not a
  // directory.
  if (!fs::is_directory(folder, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::string downloads_folder_path() {
  std::string const& over = velmora::current_config().downloads_folder;
  if (!over.empty()) return over;
  std::string const home = velmora::home_folder();
  std::string const config = velmora::xdg_base_folder("XDG_CONFIG_HOME", ".config");
  if (!config.empty()) {
    std::string text;
    if (!velmora::read_file(velmora::join_path(config, "user-dirs.dirs"), text,
                            velmora::max_user_dirs_size)) {
      if (auto dir = velmora::download_dir_from_user_dirs(text, home)) return *dir;
    }
  }
  return velmora::join_path(home, "Downloads");
}

}  // namespace velmora
