#pragma once
// The shell's preferences: one JSON object in
// $XDG_CONFIG_HOME/velmora/defaults.json (0600). Every read takes the file as
// it is now; every write re-reads it under an flock of "defaults.json.lock"
// and replaces it whole (temp file, fsync, rename), so several processes lose
// no keys. A file that is not a JSON object is kept as "defaults.json.bad"
// and counts as empty. Any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

namespace velmora {

class defaults_store {
 public:
  explicit defaults_store(std::filesystem::path file,
                          std::shared_ptr<spdlog::logger> log = nullptr);

  // The store of the program in the configuration folder of the moment.
  static defaults_store shared(std::shared_ptr<spdlog::logger> log = nullptr);
  // $XDG_CONFIG_HOME (else ~/.config).
  static std::filesystem::path config_home();

  std::optional<nlohmann::json> get(std::string const& key) const;
  // True when the value is now stored.
  bool set(std::string const& key, nlohmann::json value);
  bool get_bool(std::string const& key, bool fallback) const;

  // The keys of the shell.
  std::string downloads_directory() const;
  // True until the first orderly quit stored false under "AppRunningFirstTime".
  bool is_app_running_first_time() const;
  void update_settings_for_app_terminate();
  bool is_app_migrated_from_oskel() const;
  void set_is_app_migrated_from_oskel(bool v);
  bool is_app_in_background() const;
  void set_is_app_in_background(bool v);
  std::optional<std::string> tutorial_version() const;
  void set_tutorial_version(std::string const& v);
  std::string current_version() const;  // "" when none was stored
  void set_current_version(std::string const& v);
  // The older client's preference file (a property list in the configuration
  // folder) says "AppMigrated" is true; false when it is missing.
  bool is_oskel_app_migrated() const;

  std::filesystem::path const& file() const { return file_; }

 private:
  nlohmann::json read(bool keep_bad) const;
  void complain(std::string const& what) const;

  std::filesystem::path file_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace velmora
