#pragma once
// The shell's texts ("quitTitle", "quitDetails", "alreadyRunning"...): one
// JSON object of key -> text per language in "<resources>/strings/<lang>.json".
// The language is the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that
// has a file ("de_DE.UTF-8" -> "de"), else "en". A key the table lacks, or a
// table that is missing, unreadable or over 256 KiB, shows the key itself.
// Loaded once at construction; then read-only, so any thread may read.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velmora::front {

class front_strings {
 public:
  static constexpr std::size_t max_file_size = 256 * 1024;

  // lang empty: chosen from the environment as above.
  explicit front_strings(std::filesystem::path const& resources, std::string const& lang = {});

  // The text of key, or the key when there is none.
  std::string text(std::string_view key) const;
  // The text of key with every "%APPNAME" replaced by app_name.
  std::string text(std::string_view key, std::string_view app_name) const;

  std::string const& language() const { return lang_; }

 private:
  std::string lang_;
  std::map<std::string, std::string, std::less<>> table_;
};

// Every occurrence of from in text replaced by to (from not empty).
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace velmora::front
