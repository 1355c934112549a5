#pragma once
// What the program knows about itself: the build's constants (name, version,
// build number, identifier) and the resources file "bundle.json" in the
// resources folder (keys "HelperFeedURL", "tutorialURL", "tutorialVersion";
// the package writes it, a build without one answers none).
// Tests replace values with set_override. Any thread.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::bundle_info {

std::string app_name();          // "Velmora"
std::string release_version();   // "1.5.0"
std::string bundle_version();    // the build number
std::string full_version();      // release version "." bundle version
std::string identifier();        // "com.velmora.velmora"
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

// The development overrides (such as "WEB_UI"): none in this build.
std::optional<nlohmann::json> json_overrides();

}  // namespace velmora::bundle_info
