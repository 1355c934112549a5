/*
 * Derives the interface language, the program's identifier and version, and the kernel version as
 * plain strings. The functions that ask the environment or the kernel are thin: they fetch a value
 * and pass it to a parser that depends on its argument alone. Input that cannot be parsed yields a
 * default such as "en" or zeros instead of an error.
 */
#include "core/paths/platform_info.hpp"
#include "core/base/version.hpp"

#include <charconv>
#include <cstdlib>
#include <sys/utsname.h>
#include <vector>

namespace velmora {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The result has at least one part, so the caller may read parts[0] even for empty text. Adjacent
// separators give an empty part. The views point into the caller's text.
std::vector<std::string_view> split_subtags(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto cut = s.find_first_of("_-");
    parts.push_back(s.substr(0, cut));
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
  return parts;
}

}  // namespace

std::string language_from_locale(std::string_view locale) {
  // Cuts the codeset and modifier: "de_DE.UTF-8@euro" becomes "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
  auto parts = split_subtags(locale);
  std::string_view const language = parts[0];
  if (language.size() < 2 || language.size() > 8 || !all_of(language, is_alpha)) return "en";
  std::string_view script;
  std::string_view region;
  // Subtags are told apart by shape: four letters are a script, two letters or three digits a
  // region. In "zh_Hant_TW" that gives "Hant" and "TW". A script counts only before the region,
  // the first match of each kind wins, and other subtags are ignored.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (script.empty() && region.empty() && p.size() == 4 && all_of(p, is_alpha))
      script = p;
    else if (region.empty() &&
             ((p.size() == 2 && all_of(p, is_alpha)) || (p.size() == 3 && all_of(p, is_digit))))
      region = p;
  }
  std::string lang = lowered(language);
  if (lang.starts_with("zh") || lang.starts_with("pt")) {
    // A given region beats the script: "zh_Hant_HK" gives "zh-hk", while "zh_Hant" gives "zh-tw".
    std::string reg = lowered(region);
    if (reg.empty()) {
      if (lang.starts_with("zh"))
        reg = lowered(script) == "hant" ? "tw" : "cn";
      else
        reg = "pt";
    }
    return lang + "-" + reg;
  }
  return lang;
}

std::string_view last_dot_component(std::string_view identifier) {
  auto dot = identifier.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : identifier.substr(dot + 1);
}

std::string os_version_from_release(std::string_view release) {
  int numbers[3] = {0, 0, 0};
  char const* p = release.data();
  char const* const end = p + release.size();
  // Reading stops at the first character that continues no number, and later places keep their 0:
  // "6.1-rc2" gives "6.1.0".
  for (int i = 0; i < 3 && p != end; ++i) {
    int value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc{} || value < 0) break;  // no number, or one too large
    numbers[i] = value;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
         std::to_string(numbers[2]);
}

std::string preferred_language() {
  for (char const* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string_view value(v);
    if (name == std::string_view("LANGUAGE")) {
      // A priority list "de:en"; its first non-empty entry.
      while (value.starts_with(':')) value.remove_prefix(1);
      value = value.substr(0, value.find(':'));
    }
    // A variable that is set but empty, or a LANGUAGE of colons alone, passes the choice to the
    // next one. A value such as "C" does not: it ends the search with "en".
    if (!value.empty()) return velmora::language_from_locale(value);
  }
  return "en";
}

std::string bundle_identifier() {
  return std::string(velmora::last_dot_component(version::bundle_id));
}

std::string app_version_string() { return std::string(version::full); }

std::string os_version_string() {
  struct utsname u {};
  if (::uname(&u) != 0) return "0.0.0";
  return velmora::os_version_from_release(u.release);
}

}  // namespace velmora
