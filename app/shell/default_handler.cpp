/*
 * Registers the program as a desktop handler and asks which handler is set now. Both directions
 * first turn an extension or URL scheme into a MIME type, then run xdg-mime with it. Setting a
 * default rewrites the desktop entry first, so that the id given to xdg-mime names an entry on
 * disk; asking writes nothing. No state is kept here: the folder is worked out from the
 * environment on each call.
 */
#include "app/shell/default_handler.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/shell/bundle_info.hpp"
#include "app/shell/child_spawn.hpp"
#include "app/shell/desktop_entry.hpp"
#include "app/shell/text_helpers.hpp"
#include "core/base/atomic_file.hpp"

namespace velmora::default_handler {
namespace {

// The casts are needed because std::tolower is undefined for negative char values, which the bytes
// of UTF-8 text can be.
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::filesystem::path data_home() {
  char const* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value is passed over for $HOME/.local/share; with HOME unset too, the
  // result is /.local/share.
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) return xdg;
  char const* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
}

bool make_default(std::string const& type) {
  if (!write_entry()) return false;
  return run_and_wait({"xdg-mime", "default", std::string(desktop_id), type}) == 0;
}

// The trailing newline is stripped because callers compare the answer whole with desktop_id. Blank
// output means that no handler is set.
std::optional<std::string> query_default(std::string const& type) {
  auto out = run_and_read({"xdg-mime", "query", "default", type});
  if (!out) return std::nullopt;
  while (!out->empty() && std::isspace(static_cast<unsigned char>(out->back()))) out->pop_back();
  if (out->empty()) return std::nullopt;
  return out;
}

}  // namespace

std::filesystem::path entry_path() {
  return data_home() / "applications" / std::string(desktop_id);
}

bool write_entry() {
  auto exec = desktop_exec_argument(program_path().string());
  // A program path with control characters cannot be put in Exec, so the entry is left as it was.
  if (!exec) return false;
  std::error_code ec;
  // ec is not looked at: the result rests on the write below.
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  std::string const text = "[Desktop Entry]\nType=Application\nName=" + bundle_info::app_name() +
                           "\nComment=BitTorrent client\nExec=" + *exec +
                           " %U\nTerminal=false\n"
                           "MimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"
                           "Categories=Network;FileTransfer;P2P;\n";
  // The call yields an error code, so true here means failure.
  if (write_file_atomically(entry_path().string(), text, 0644)) return false;
  // Desktops read the MIME types from the cache of the folder; best effort.
  run_and_wait({"update-desktop-database", entry_path().parent_path().string()});
  return true;
}

std::optional<std::string> type_for_extension(std::string const& extension) {
  if (equal_nocase(extension, "torrent")) return std::string("application/x-bittorrent");
  return text::mime_type_for_extension(extension);
}

bool set_default_app_for_file_extension(std::string const& extension) {
  auto type = type_for_extension(extension);
  // An extension without a known MIME type fails before the entry is touched.
  return type && make_default(*type);
}

bool set_default_url_scheme(std::string const& scheme) {
  // "magnet" becomes "x-scheme-handler/magnet"; an empty scheme would leave only the bare prefix.
  return !scheme.empty() && make_default("x-scheme-handler/" + scheme);
}

bool set_default_app_for_torrent_extension_and_magnet() {
  return set_default_app_for_file_extension("torrent") && set_default_url_scheme("magnet");
}

std::optional<std::string> handler_for_extension(std::string const& extension) {
  auto type = type_for_extension(extension);
  if (!type) return std::nullopt;
  return query_default(*type);
}

std::optional<std::string> handler_for_scheme(std::string const& scheme) {
  if (scheme.empty()) return std::nullopt;
  return query_default("x-scheme-handler/" + scheme);
}

bool is_app_default_handler_for_extension(std::string const& extension) {
  auto h = handler_for_extension(extension);
  // Having no handler at all counts as not being the default.
  return h && equal_nocase(*h, desktop_id);
}

bool is_app_default_handler_for_scheme(std::string const& scheme) {
  auto h = handler_for_scheme(scheme);
  return h && equal_nocase(*h, desktop_id);
}

bool is_app_default_handler_torrent_and_magnet() {
  return is_app_default_handler_for_extension("torrent") &&
         is_app_default_handler_for_scheme("magnet");
}

bool can_accept_file(std::string_view text) {
  auto const slash = text.find_last_of('/');
  std::string_view const last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (equal_nocase(last, "torrent")) return true;
  return text.size() >= 6 && equal_nocase(text.substr(0, 6), "magnet");
}

}  // namespace velmora::default_handler
