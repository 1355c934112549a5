/*
 * Answers what the program is called and which version it reports, from build constants, a
 * resources file and a table of overrides. info_string looks in the table first and then in the
 * file, and the version functions fall back to the build's constants when it has no answer.
 * json_overrides reads a separate file and does not consult that table.
 */
#include "app/shell/bundle_info.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "core/base/atomic_file.hpp"
#include "core/base/version.hpp"
#include "core/paths/paths.hpp"

namespace velmora::bundle_info {
namespace {

struct overrides {
  std::mutex mutex;  // guards values
  // An absent key sends info_string on to the file, while a key holding nothing ends the lookup
  // with nothing. std::less<> allows a search by string_view without making a string.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

overrides& the_overrides() {
  static overrides o;
  return o;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b for as long as a lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string app_name() { return "Velmora"; }
std::string release_version() {
  return info_string("CFBundleShortVersionString").value_or(std::string(version::text));
}
std::string bundle_version() {
  return info_string("CFBundleVersion").value_or(std::to_string(version::build_number));
}
std::string build_release_version() { return std::string(version::text); }
std::string build_bundle_version() { return std::to_string(version::build_number); }
std::string full_version() { return release_version() + "." + bundle_version(); }
std::string identifier() { return std::string(version::bundle_id); }
bool is_kv_web() { return equal_nocase(identifier(), "com.kelvasse.kvweb"); }

std::optional<std::string> info_string(std::string_view key) {
  {
    // The inner block releases the lock before the file is read.
    auto& o = the_overrides();
    std::lock_guard lock(o.mutex);
    if (auto it = o.values.find(key); it != o.values.end()) return it->second;
  }
  std::string text;
  if (read_file(resource_folder_path() + "/bundle.json", text, 64 * 1024)) return std::nullopt;
  // With exceptions switched off, bad JSON gives a discarded value, which the is_object test also
  // turns away.
  auto const j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> tutorial_url() { return info_string("tutorialURL"); }
std::optional<std::string> tutorial_version() { return info_string("tutorialVersion"); }

void set_override(std::string const& key, std::optional<std::string> value) {
  auto& o = the_overrides();
  std::lock_guard lock(o.mutex);
  o.values[key] = std::move(value);
}

void clear_overrides() {
  auto& o = the_overrides();
  std::lock_guard lock(o.mutex);
  o.values.clear();
}

std::optional<nlohmann::json> json_overrides() {
  std::string text;
  if (read_file(app_support_folder_path() + "/info.json", text, json_overrides_max_size))
    return std::nullopt;
  bool too_deep = false;
  auto j = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Returning false only drops the value being parsed, which could leave a valid outer
        // object, so the flag remembers the excess and rejects the whole file. A depth of 32
        // passes and 33 sets it.
        if (depth > json_overrides_max_depth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace velmora::bundle_info
