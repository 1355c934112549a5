#pragma once
// Where the remote-access password lives instead of "settings.dat": a file of
// its own, mode 0600, in the data folder (Linux has no system secret store
// the program can count on). The settings store reads and writes it under
// the setting's own name, so the password never enters the settings file,
// a reply or a log.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// The one setting kept this way.
inline constexpr std::string_view protected_setting_name = "webui.vlconnect_password";
// Its file, beside "settings.dat".
inline constexpr std::string_view protected_secret_file_name = "vlconnect_password.secret";

class protected_secret {
 public:
  explicit protected_secret(std::string path) : path_(std::move(path)) {}

  // Replaces the stored value (temp file + fsync + rename, 0600).
  std::error_code store(std::string_view value);
  // The stored value; none when nothing was ever stored (or it can't be read).
  std::optional<std::string> load() const;

  std::string const& path() const { return path_; }

 private:
  std::string const path_;
  mutable std::mutex mutex_;  // serialises writes with reads of the file
};

// The secret's path in the folder of the settings file at settings_path.
std::string protected_secret_path(std::string const& settings_path);

}  // namespace velmora
