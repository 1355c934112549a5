/*
 * Keeps preferences as one JSON object on disk, with no copy in memory. The typed getters go
 * through get(), which parses the file afresh and falls back when a key is missing or has the
 * wrong type. The setters go through set(), which locks, reads, changes one key and replaces the
 * file. Only that path moves a bad file aside. The older client's property list is read separately
 * and never written.
 */
#include "app/shell/defaults_store.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/shell/bundle_info.hpp"
#include "core/base/atomic_file.hpp"
#include "core/paths/paths.hpp"

namespace velmora {
namespace {

constexpr std::size_t max_defaults_size = 1024 * 1024;

// An exclusive flock for the length of a write, on a lock file beside the
// store (the store itself is replaced by rename and cannot carry the lock).
class write_lock {
 public:
  explicit write_lock(std::filesystem::path const& file) {
    std::string const path = file.string() + ".lock";
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock on; O_NOFOLLOW refuses a symbolic link in place of the lock file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait for another holder, so EINTR tries again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~write_lock() {
    // Closing the descriptor releases the flock. The lock file itself stays for the next writer.
    if (fd_ >= 0) ::close(fd_);
  }
  write_lock(write_lock const&) = delete;
  write_lock& operator=(write_lock const&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

defaults_store::defaults_store(std::filesystem::path file, std::shared_ptr<spdlog::logger> log)
    : file_(std::move(file)), log_(std::move(log)) {}

std::filesystem::path defaults_store::config_home() {
  char const* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) return xdg;
  char const* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

defaults_store defaults_store::shared(std::shared_ptr<spdlog::logger> log) {
  return defaults_store(config_home() / "velmora" / "defaults.json", std::move(log));
}

void defaults_store::complain(std::string const& what) const {
  if (log_)
    log_->error("Preferences {}: {}", file_.string(), what);
  else
    std::fprintf(stderr, "velmora: preferences %s: %s\n", file_.c_str(), what.c_str());
}

nlohmann::json defaults_store::read(bool keep_bad) const {
  std::string text;
  std::error_code ec = read_file(file_.string(), text, max_defaults_size);
  // A missing file is the normal first start: it counts as empty, without a complaint.
  if (ec == std::errc::no_such_file_or_directory) return nlohmann::json::object();
  nlohmann::json j;
  // With exceptions turned off, a syntax error gives a discarded value, which fails the
  // is_object() test below just as an array or a number does.
  if (!ec) j = nlohmann::json::parse(text, nullptr, false);
  if (!ec && j.is_object()) return j;
  if (keep_bad) {
    std::filesystem::path bad = file_;
    bad += ".bad";
    // The rename reuses ec, so the message tells whether the bad file was really kept. An earlier
    // ".bad" file is replaced.
    std::filesystem::rename(file_, bad, ec);
    complain(ec ? "unreadable, starting empty"
                : "unreadable, kept as " + bad.filename().string() + ", starting empty");
  }
  return nlohmann::json::object();
}

std::optional<nlohmann::json> defaults_store::get(std::string const& key) const {
  // Plain reads hold no lock, so they must not move the file: a writer may be replacing it at that
  // moment.
  nlohmann::json const j = read(false);
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return *it;
}

bool defaults_store::set(std::string const& key, nlohmann::json value) {
  std::error_code ec;
  // The folder must exist before the lock is taken, because the lock file is created inside it.
  std::filesystem::create_directories(file_.parent_path(), ec);
  ::chmod(file_.parent_path().c_str(), 0700);
  write_lock lock(file_);
  if (!lock.ok()) {
    complain("cannot be locked");
    return false;
  }
  // Reading after the lock is held picks up keys that other processes have just stored; an earlier
  // read could write old values back over them.
  nlohmann::json j = read(true);
  j[key] = std::move(value);
  std::string const text = j.dump(2) + "\n";
  ec = write_file_atomically(file_.string(), text, 0600);
  if (ec) complain("cannot be written: " + ec.message());
  return !ec;
}

bool defaults_store::get_bool(std::string const& key, bool fallback) const {
  auto v = get(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // Numbers count as flags too: 0 is false, 1 or 0.5 is true. Strings and other types give the
  // fallback.
  if (v->is_number()) return v->get<double>() != 0;
  return fallback;
}

std::string defaults_store::downloads_directory() const { return downloads_folder_path(); }

bool defaults_store::is_app_running_first_time() const {
  return get_bool("AppRunningFirstTime", true);
}
void defaults_store::update_settings_for_app_terminate() { set("AppRunningFirstTime", false); }

bool defaults_store::is_app_migrated_from_oskel() const {
  return get_bool("MigratedFromOskel", false);
}
void defaults_store::set_is_app_migrated_from_oskel(bool v) { set("MigratedFromOskel", v); }

bool defaults_store::is_app_in_background() const { return get_bool("isAppInBackground", false); }
void defaults_store::set_is_app_in_background(bool v) { set("isAppInBackground", v); }

std::optional<std::string> defaults_store::tutorial_version() const {
  auto v = get("TutorialVersion");
  // A stored value that is not a string is treated like a missing one, since get<std::string>()
  // would throw on it.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
void defaults_store::set_tutorial_version(std::string const& v) { set("TutorialVersion", v); }

std::string defaults_store::current_version() const {
  auto v = get("CurrentVersion");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
void defaults_store::set_current_version(std::string const& v) { set("CurrentVersion", v); }

bool defaults_store::is_oskel_app_migrated() const {
  char const* name =
      bundle_info::is_kv_web() ? "com.kelvasse.Tarvenn.plist" : "com.kelvasse.Velmora.plist";
  std::string text;
  if (read_file((config_home() / name).string(), text, max_defaults_size)) return false;
  // An XML property list: <key>AppMigrated</key> followed by <true/>.
  auto const key = text.find("<key>AppMigrated</key>");
  if (key == std::string::npos) return false;
  // 22 is the length of "<key>AppMigrated</key>", so the search starts right behind the tag and
  // skips line breaks and indentation. "<false/>" or the end of the text gives false.
  auto const value = text.find_first_not_of(" \t\r\n", key + 22);
  return value != std::string::npos && text.compare(value, 7, "<true/>") == 0;
}

}  // namespace velmora
