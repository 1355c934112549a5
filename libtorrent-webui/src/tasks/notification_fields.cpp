/*
 * Checks the level and the code of a notification before it is posted. The level is an exact table
 * lookup, and its caller fetches the refusal text from bad_level_text; the code is converted and
 * range-checked, and writes its own refusal into error.
 */
#include "libtorrent-webui/src/tasks/notification_fields.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace velmora {

std::optional<int> notification_level(std::string_view level) {
  // Built on first use (thread-safe), kept for the life of the process.
  static std::map<std::string, int, std::less<>> const table{{"i", 2}, {"w", 1}, {"e", 0}};
  // The table's std::less<> lets find take the string_view as it is, without building a
  // std::string.
  auto it = table.find(level);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string bad_level_text(std::string_view level) {
  return "Can't use '" + std::string(level) + "' as value for level parameter";
}

std::string bad_code_text(std::string_view code, std::string_view reason) {
  return "Can't use value '" + std::string(code) + "' for code parameter - " + std::string(reason);
}

std::optional<int> notification_code(std::string_view code, std::string& error) {
  int value = 0;
  try {
    // Throws when there is no number at the start or when it does not fit an int; the exception's
    // text becomes the reason.
    value = std::stoi(std::string(code));
  } catch (std::invalid_argument const& e) {
    error = bad_code_text(code, e.what());
    return std::nullopt;
  } catch (std::out_of_range const& e) {
    error = bad_code_text(code, e.what());
    return std::nullopt;
  }
  // Negative codes count as huge ones.
  if (static_cast<unsigned>(value) > static_cast<unsigned>(max_notification_code)) {
    // For example, -1 becomes 4294967295 as unsigned, which is above 14, so one comparison covers
    // both ends.
    error = "Can't use out-of-range value '" + std::string(code) +
            "' for code parameter - valid values are 0 to " +
            std::to_string(max_notification_code) + ", inclusive";
    return std::nullopt;
  }
  return value;
}

}  // namespace velmora
