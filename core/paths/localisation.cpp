/*
 * Looks up interface texts in the file of the current language. translate() copies the language
 * under the lock, hashes the key into an id and searches the file, read anew on each call, for the
 * line that starts with that id. Without a usable language, file or entry it gives back the key
 * itself.
 */
#include "core/paths/localisation.hpp"

#include <mutex>

#include "core/base/atomic_file.hpp"
#include "core/paths/fnv1a.hpp"
#include "core/paths/paths.hpp"

namespace velmora {

namespace {

// Language files are a few hundred kilobytes; anything far larger is not one.
constexpr std::size_t max_language_file_size = 16 * 1024 * 1024;

std::mutex language_mutex;
std::string language;  // guarded by language_mutex

// Unlike std::isspace this ignores the locale and is defined for negative char values, which UTF-8
// bytes can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string interface_language() {
  std::lock_guard lock(language_mutex);
  return language;
}

bool is_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 16) return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> find_translation(std::string_view text, std::string_view id) {
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos == text.size()) return std::nullopt;
    std::size_t token_end = pos;
    while (token_end < text.size() && !is_space(text[token_end])) ++token_end;
    std::size_t line_end = text.find('\n', token_end);
    if (line_end == std::string_view::npos) line_end = text.size();
    // Only the first word of a line is compared, so an id inside a translation does not match; of
    // duplicate ids the first decides.
    if (text.substr(pos, token_end - pos) == id) {
      std::string_view rest = text.substr(token_end, line_end - token_end);
      if (rest.size() > max_translation_length) return std::nullopt;
      return std::string(rest);
    }
    // pos now stands on the newline, which the next round skips as white space.
    pos = line_end;
  }
}

void set_language(std::string_view lang) {
  std::lock_guard lock(velmora::language_mutex);
  velmora::language.assign(lang);
}

std::string translate(std::string_view key) {
  std::string const lang = velmora::interface_language();
  // The language comes from the settings; only a tag may become part of a path.
  if (lang.empty() || !velmora::is_language_tag(lang)) return std::string(key);
  std::string const file =
      velmora::join_path(resource_folder_path(), "localization/" + lang + ".lang");
  std::string text;
  if (velmora::read_file(file, text, velmora::max_language_file_size)) return std::string(key);
  auto found = velmora::find_translation(text, velmora::fnv1a_hex(key));
  return found ? std::move(*found) : std::string(key);
}

}  // namespace velmora
