/*
 * Picks a language code, loads that language's JSON table once and answers lookups from the
 * resulting map. A language from the caller and one from the environment both pass through
 * language_of, so only lower-case a to z gets into the file name. A failure on the way leaves the
 * table empty, and lookups then give back their keys.
 */
#include "app/front/front_strings.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"

namespace velmora::front {
namespace {

// "de_DE.UTF-8" -> "de"; "C" and "POSIX" name no language.
std::string language_of(std::string_view locale) {
  auto const end = locale.find_first_of("_.@:");
  std::string lang(locale.substr(0, end));
  if (lang == "C" || lang == "POSIX") return {};
  for (char c : lang) {
    if (!(c >= 'a' && c <= 'z')) return {};  // never a path component
  }
  return lang;
}

std::filesystem::path table_path(std::filesystem::path const& resources, std::string const& lang) {
  return resources / "strings" / (lang + ".json");
}

std::string choose_language(std::filesystem::path const& resources) {
  for (char const* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    // A list such as "de:fr" yields only "de"; without a file for it the next variable is tried,
    // not "fr".
    std::string lang = language_of(value);
    std::error_code ec;
    if (!lang.empty() && std::filesystem::is_regular_file(table_path(resources, lang), ec))
      return lang;
  }
  return "en";
}

}  // namespace

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // expanded again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

front_strings::front_strings(std::filesystem::path const& resources, std::string const& lang)
    : lang_(lang.empty() ? choose_language(resources) : language_of(lang)) {
  std::string body;
  // lang_ keeps its value when the read fails, so language() can name a language that has no
  // texts.
  if (lang_.empty() || read_file(table_path(resources, lang_).string(), body, max_file_size))
    return;
  // With exceptions off, malformed JSON gives a discarded value, which the object test rejects.
  auto const doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return;
  for (auto const& [key, value] : doc.items()) {
    if (value.is_string()) table_.emplace(key, value.get<std::string>());
  }
}

std::string front_strings::text(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? std::string(key) : it->second;
}

std::string front_strings::text(std::string_view key, std::string_view app_name) const {
  return replace_all(text(key), "%APPNAME", app_name);
}

}  // namespace velmora::front
