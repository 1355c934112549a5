#pragma once
// How long the wallet helper waits before its next launch. Pure; any thread.
#include <cstdint>

namespace velmora::wallet {

// All values in nanoseconds of the steady clock. `launch_time` zero means no
// launch yet (or none since the session was stopped) and counts as a launch
// more than 48 hours ago. A helper that keeps dying within a minute of its
// launch waits floor x 10, then x 100, x 1000...; one that ran for a while
// starts again from floor x 10. Saturates at the int64 maximum.
std::int64_t next_relaunch_delay(std::int64_t previous_delay, std::int64_t launch_time,
                                 std::int64_t now, std::int64_t floor = 100'000'000);

// a + b for a, b >= 0, saturating at the int64 maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace velmora::wallet
