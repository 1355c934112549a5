// The relaunch delay: growth on quick deaths, decay after a long run, the
// reset after stop, and no overflow however often the helper dies.
#include <gtest/gtest.h>

#include <limits>

#include "wallet/relaunch_delay.hpp"

namespace velmora::test {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1000 * ms;
constexpr std::int64_t boot = 1000 * s;  // some steady-clock time after boot

TEST(relaunch_delay, grows_on_quick_deaths_and_decays_after_long_runs) {
  struct row {
    char const* what;
    std::int64_t previous;
    std::int64_t launch_time;
    std::int64_t now;
    std::int64_t expected;
  };
  row const rows[] = {
      {"first quick death", 0, boot, boot + 1 * s, 1 * s},
      {"second quick death", 1 * s, boot, boot + 1 * s, 10 * s},
      {"third quick death", 10 * s, boot, boot + 1 * s, 100 * s},
      {"10 s after a 60 s run", 10 * s, boot, boot + 60 * s, 1 * s},
      {"1000 s after a 61 s run", 1000 * s, boot, boot + 61 * s, 9390 * s},
      {"no launch since stop", 100 * s, 0, boot, 1 * s},
      {"a run over 48 h", 1000 * s, boot, boot + 172'800 * s + 1, 1 * s},
      {"a run of exactly 48 h", 1000 * s, boot, boot + 172'800 * s, 1 * s},
  };
  for (auto const& r : rows)
    EXPECT_EQ(wallet::next_relaunch_delay(r.previous, r.launch_time, r.now), r.expected) << r.what;
}

TEST(relaunch_delay, saturates_instead_of_overflowing) {
  std::int64_t delay = 0;
  for (int death = 0; death < 20; ++death) {
    auto const next = wallet::next_relaunch_delay(delay, boot, boot + 1 * s);
    ASSERT_GE(next, delay) << "death " << death;
    delay = next;
  }
  EXPECT_EQ(delay, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(wallet::saturating_add(boot, delay), std::numeric_limits<std::int64_t>::max());
  // A configured floor replaces 100 ms.
  EXPECT_EQ(wallet::next_relaunch_delay(0, 0, boot, 1 * ms), 10 * ms);
}

}  // namespace
}  // namespace velmora::test
