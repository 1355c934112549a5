/*
 * Swaps a staged helper bundle into its installed place and finds the helper's process so it can
 * be asked to end first. Paths come from the places given to the constructor or, without them, are
 * worked out anew on each call. Folder checks use lstat, so a symlink is not taken for a bundle.
 * After a replacement attempt that found a staged bundle, the staged place is cleared or moved
 * away, whether or not the attempt worked.
 */
#include "app/platform/update_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/paths/paths.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fallback for an object made without a logger; built once on first use and shared, writing to
// stderr.
std::shared_ptr<spdlog::logger> system_log() {
  static auto const log = [] {
    auto l = std::make_shared<spdlog::logger>("update_platform",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y-%m-%d %H:%M:%S.%e velmora[%P] %v");
    return l;
  }();
  return log;
}

// A real folder (not a symlink to one).
bool is_real_folder(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Also true for a dangling symlink, which a check that follows links would miss.
bool exists_no_follow(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Errors are dropped: callers go on, and leftovers may remain.
void remove_tree(std::string const& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a symlink is removed, not followed
}

// Parent pid and command name of one "/proc/<pid>/stat" text: the name lies
// between the first "(" and the last ")", the state and the ppid follow.
std::optional<std::pair<pid_t, std::string>> parse_stat(std::string const& text) {
  // The name may itself hold blanks and parentheses, so its end is searched from the right: "42
  // (a) b) S 7" gives the name "a) b" and parent 7. Splitting on blanks would misplace the fields.
  auto const open = text.find('(');
  auto const close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::string name = text.substr(open + 1, close - open - 1);
  // ") S 123 ..."
  std::size_t pos = close + 1;
  auto skip_blank = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  skip_blank();
  while (pos < text.size() && text[pos] != ' ') ++pos;  // the state
  skip_blank();
  pid_t ppid = 0;
  auto const [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), ppid);
  if (ec != std::errc() || end == text.data() + pos) return {};
  return std::make_pair(ppid, std::move(name));
}

}  // namespace

helper_places current_helper_places() {
  std::string const data = app_support_folder_path();
  helper_places p;
  p.installed = join_path(data, "helper.app");
  p.staged = join_path(join_path(data, "staging"), "helper.app");
  // The environment variable overrides the helper's path when it is not empty. The fallback is the
  // free function, not the method of the same name, which would lead back here.
  char const* own = std::getenv("VELMORA_WALLET_HELPER");
  p.executable = own != nullptr && *own != '\0' ? std::string(own) : helper_executable_path();
  return p;
}

std::string helper_staging_folder() {
  std::string folder = join_path(app_support_folder_path(), "staging");
  // An existing folder is accepted at this point and has to pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // The folder must be a real one, owned by the effective user and closed to others: mode 0755 &
  // 077 leaves 055 and is refused. Permissions are not repaired; the answer is an empty string.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return folder;
}

// Returns the lowest matching pid, or -1 when there is none or proc_root can't be opened. The name
// must match exactly, and Linux keeps at most 15 bytes of a process's command name there, so a
// longer argument will not match an ordinary process.
pid_t find_process_by_name(pid_t parent_pid, std::string_view name, std::string const& proc_root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return -1;
  pid_t best = -1;
  while (dirent const* e = ::readdir(dir.get())) {
    pid_t pid = 0;
    std::string_view const entry(e->d_name);
    auto const [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // Keeps only entries that are entirely a positive number, which leaves out names such as
    // "self".
    if (ec != std::errc() || end != entry.data() + entry.size() || pid <= 0) continue;
    // A higher pid can't win, so its stat file is not read.
    if (best != -1 && pid > best) continue;
    // A process may end between the listing and the read: it is skipped.
    std::ifstream in(proc_root + "/" + std::string(entry) + "/stat", std::ios::binary);
    std::string text;
    if (!in || !std::getline(in, text)) continue;
    auto const stat = parse_stat(text);
    if (stat && stat->first == parent_pid && stat->second == name) best = pid;
  }
  return best;
}

update_platform::update_platform(std::shared_ptr<spdlog::logger> log,
                                 std::shared_ptr<helper_places const> places)
    : log_(log ? std::move(log) : system_log()), places_(std::move(places)) {}

// Returns a copy. Without fixed places, a changed environment variable takes effect on the next
// call.
helper_places update_platform::places() const {
  return places_ ? *places_ : current_helper_places();
}

std::string update_platform::file_version(std::string const&) { return {}; }

bool update_platform::verify_download(std::string const&, spdlog::logger&) { return false; }

bool update_platform::helper_update_staged() { return is_real_folder(places().staged); }

bool update_platform::install_staged_helper() { return replace_helper_app(); }

std::string update_platform::helper_executable_path() { return places().executable; }

bool update_platform::replace_helper_app() {
  // One snapshot serves all the steps, so they agree on the paths.
  auto const p = places();
  if (!is_real_folder(p.staged)) return false;

  // The test for > 0 matters: kill with -1 would signal every process this user may signal.
  // SIGTERM only asks, and nothing here waits for the exit.
  if (pid_t const running = find_process_by_name(::getpid()); running > 0) {
    log_->info("shutting down process {}", running);
    ::kill(running, SIGTERM);
  }

  if (is_real_folder(p.installed)) {
    // One rename swaps the trees: the installed place always holds a whole
    // bundle; the old one is left at the staged place and removed.
    if (::renameat2(AT_FDCWD, p.staged.c_str(), AT_FDCWD, p.installed.c_str(), RENAME_EXCHANGE) ==
        0) {
      // After the exchange this path holds the old bundle.
      remove_tree(p.staged);
      log_->info("Successfully replaced the old app at {} with temporary {}", p.installed,
                 p.staged);
      return true;
    }
    // A failed exchange leaves the installed bundle as it was. The staged one is dropped, so
    // helper_update_staged no longer reports it unless the removal fails.
    remove_tree(p.staged);
    log_->info("Failed atttempt to replace the old app at {} with temporary {}", p.installed,
               p.staged);
    return false;
  }

  // What is left here is a file, a symlink or nothing. It has to go because rename can't put a
  // folder over a non-folder.
  if (exists_no_follow(p.installed)) remove_tree(p.installed);
  // rename works only within one file system, so both places need to share one; the default ones
  // lie under the same data folder.
  if (::rename(p.staged.c_str(), p.installed.c_str()) == 0) {
    log_->info("New app at {} moved successfully to {}", p.staged, p.installed);
    return true;
  }
  remove_tree(p.staged);
  log_->info("Failed to move the new app at {} to {}", p.staged, p.installed);
  return false;
}

// Created on the first call and kept until exit.
update_platform& program_update_platform() {
  static update_platform platform;
  return platform;
}

}  // namespace velmora
