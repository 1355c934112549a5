#pragma once
// The engine settings the settings API shows under names of its own, and the
// unit conversions of three of them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora {

struct own_setting {
  std::string_view engine_name;  // libtorrent's name
  std::string_view api_name;     // the name the web UI uses
  int index = -1;                // the engine's index; -1 when this libtorrent lacks it
  // The engine value is this many API units: 64 (16 KiB blocks per MiB) for
  // the cache size, 1024 (bytes per KiB) for the rate limits, else 1.
  int scale = 1;
};

// The table, with the indexes this libtorrent gives (settings it no longer
// has keep index -1).
std::span<own_setting const> own_settings();
own_setting const* own_setting_for_index(int index);
own_setting const* own_setting_by_name(std::string_view api_name);

// The value the API shows for an engine value: divided by the scale,
// truncated toward zero.
std::int64_t shown_value(own_setting const* own, std::int64_t engine_value);
// The engine value for an API value: multiplied in 64 bits and clamped to
// the engine's 32-bit range.
int engine_value(own_setting const* own, std::int64_t api_value);

// The leading decimal number of text as atoi reads it (white space, a sign,
// digits; none gives 0), in 64 bits and clamped to the 64-bit range.
std::int64_t leading_number(std::string_view text);
// The same clamped to a 32-bit int.
int leading_int32(std::string_view text);

// A listen port the engine can use: 1 to 65535.
std::optional<std::uint16_t> valid_port(std::int64_t n);

}  // namespace velmora
