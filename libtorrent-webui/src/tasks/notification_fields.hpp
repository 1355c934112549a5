#pragma once
// The checks of a notification that comes from the web UI: its level letter
// and its code text. Each refusal carries the text the web UI shows.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Notification codes run from 0 to this value.
inline constexpr int max_notification_code = 14;

// "i" 2 (information), "w" 1 (warning), "e" 0 (error); case-sensitive.
std::optional<int> notification_level(std::string_view level);
std::string bad_level_text(std::string_view level);

// The code as std::stoi reads it (leading blanks and a sign allowed, the
// number ends at the first other character), then range-checked. Nothing,
// with `error` set, when it is refused.
std::optional<int> notification_code(std::string_view code, std::string& error);
// The refusal of a code whose conversion failed with `reason`.
std::string bad_code_text(std::string_view code, std::string_view reason);

}  // namespace velmora
