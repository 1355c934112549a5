/*
 * Works out the pause before the next launch: the last delay shrinks with the time the helper ran,
 * is raised to the floor and then multiplied by ten.
 */
#include "wallet/relaunch_delay.hpp"

#include <limits>

namespace velmora::wallet {

namespace {
constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minute_ns = 60'000'000'000;
constexpr std::int64_t two_days_ns = 172'800'000'000'000;
}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Comparing against the difference avoids the overflow that a + b could cause.
  return a > max_ns - b ? max_ns : a + b;
}

// After a delay of 100 s and a run of 90 s, 100 - 1 x 90 leaves 10 s, so the next delay is 100 s.
std::int64_t next_relaunch_delay(std::int64_t previous_delay, std::int64_t launch_time,
                                 std::int64_t now, std::int64_t floor) {
  // Stays 0, and so becomes the floor, when elapsed is negative or above 48 hours.
  std::int64_t delay = 0;
  std::int64_t const elapsed = launch_time == 0 ? max_ns : now - launch_time;
  // elapsed <= 48 h keeps (elapsed / 60 s) x elapsed below 5e17.
  if (elapsed >= 0 && elapsed <= two_days_ns)
    delay = previous_delay - (elapsed / minute_ns) * elapsed;
  if (delay < floor) delay = floor;
  return delay > max_ns / 10 ? max_ns : delay * 10;
}

}  // namespace velmora::wallet
