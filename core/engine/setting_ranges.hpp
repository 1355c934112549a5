#pragma once
// The values of the engine's integer settings that libtorrent 2.0 handles
// safely: thread counts, queue and buffer sizes, limits, intervals, enum
// values. A value outside its range is never handed to the engine, whether
// it comes from the settings API or from a stored settings file. Any thread
// may call these.
#include <cstdint>
#include <optional>

#include <libtorrent/settings_pack.hpp>

namespace velmora::engine {

struct value_range {
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool holds(std::int64_t v) const { return v >= min && v <= max; }
};

// The range of the integer setting at index; none for an index that is not
// an integer setting this program knows a range for (refuse those values).
std::optional<value_range> safe_range(int index);

// Whether value is safe for the integer setting at index.
bool is_safe_value(int index, std::int64_t value);

// Clears from pack every integer value that is not safe; returns how many
// it cleared.
int drop_unsafe_values(lt::settings_pack& pack);

}  // namespace velmora::engine
