/*
 * Checks that the install stamp is written once, as UTC without separators, and that a second
 * store opened on the same file keeps it even when given an earlier time. The inner blocks matter:
 * the first store is destroyed before the second opens the same path, as in a restart.
 */
#include <gtest/gtest.h>

#include "core/store/general_store.hpp"
#include "telemetry/update/install_time.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  // sys_days counts from midnight UTC, so the sum is a UTC time and the machine's time zone has no
  // effect on it.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(install_time, written_once_in_utc_and_kept_across_restarts) {
  test::temp_dir dir;
  test::log_capture log("general-store");
  std::string const db = dir.sub("store.dat");
  {
    general_store fresh(nullptr, log.logger(), db);
    reminders::ensure_install_time(at(2021, 1, 2, 3, 4, 5), fresh);
    EXPECT_EQ(fresh.get_string("installation_time", ""), "20210102T030405");
  }
  {
    // A restart with the clock set back changes nothing.
    general_store restarted(nullptr, log.logger(), db);
    reminders::ensure_install_time(at(2019, 12, 31, 23, 59, 59), restarted);
    EXPECT_EQ(restarted.get_string("installation_time", ""), "20210102T030405");
    // A stored empty string counts as missing.
    restarted.put_string("installation_time", "");
    reminders::ensure_install_time(at(2024, 2, 29, 13, 0, 9), restarted);
    EXPECT_EQ(restarted.get_string("installation_time", ""), "20240229T130009");
  }
  EXPECT_EQ(reminders::iso_basic_utc(sys_seconds{}), "19700101T000000");
}

}  // namespace
}  // namespace velmora
