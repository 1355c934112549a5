#pragma once
// What the program knows about itself: the build's constants (name, version,
// build number, identifier) and the resources file "bundle.json" in the
// resources folder (keys "HelperFeedURL", "tutorialURL", "tutorialVersion";
// the package writes it, a build without one answers none).
// Tests replace values with set_override. Any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::bundle_info {

std::string app_name();  // "Velmora"
// "1.5.0" and the build number; a development override of
// "CFBundleShortVersionString" or "CFBundleVersion" (set_override) replaces
// them for every reader.
std::string release_version();
std::string bundle_version();
// The build's own values, whatever the overrides say.
std::string build_release_version();
std::string build_bundle_version();
std::string full_version();  // release version "." bundle version
std::string identifier();    // "com.velmora.velmora"
// The identifier is the sibling web client's ("com.kelvasse.kvweb", any case).
bool is_kv_web();

// The text under key in bundle.json (or an override); nothing when the file,
// the key or a text value is missing.
std::optional<std::string> info_string(std::string_view key);
std::optional<std::string> tutorial_url();      // "tutorialURL"
std::optional<std::string> tutorial_version();  // "tutorialVersion"

// Makes info_string answer value for key (nothing: as if it were missing).
void set_override(std::string const& key, std::optional<std::string> value);
void clear_overrides();

// The development overrides file "info.json" in the data folder ("WEB_UI",
// the feeds, the reported version), read anew at each call: nothing when it
// is missing, over 64 KiB, not JSON, nested deeper than 32 or not an object.
// Readers take each key only with the type they expect.
inline constexpr std::size_t json_overrides_max_size = 64 * 1024;
inline constexpr int json_overrides_max_depth = 32;
std::optional<nlohmann::json> json_overrides();

}  // namespace velmora::bundle_info
