// The statistics thread with a clock the test moves: it waits for the
// stored torrents, then computes at most once per generation interval and
// reports at most once per report interval; failures are reported every
// time; stop joins it in every state.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/stats/statistics_thread.hpp"
#include "telemetry/scores/tevra_scorers.hpp"
#include "tests/stats/stats_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using boost::posix_time::hours;
using boost::posix_time::seconds;

// Drives the statistics thread through a clock that moves when the test says so, while the thread
// itself polls every 5 ms of real time. On a check it asks the sources whether loading is done,
// and when a calculation is due it runs the calculator with the given scorer and sends records to
// the installed reporter. The fixture's atomics are shared by both sides: the test sets the
// loading state, the thread counts checks and scorings. A test moves the clock, waits for a
// scoring, then waits for further checks so that the reporting after it has finished too.
std::string tag_action(char const* what) {
  return analytics_version_tag() + ".web_session.tevra_stats_calculator." + what;
}

// The sources, clock and counting scorer capture this and run on the statistics thread. The tests
// hold that thread in a local, so it is gone before the members it reads.
class statistics_thread_test : public ::testing::Test {
 protected:
  statistics_sources sources() {
    return {[this](int& state, int& pending) {
              state = loading_;
              pending = pending_;
              // Counted last, after both values are handed out, and before the thread acts on
              // them. A new count therefore means the check before it is complete.
              ++checks_;
            },
            [] {
              return std::vector<lt::torrent_status>{status({.finished = true,
                                                             .state = lt::torrent_status::seeding,
                                                             .finished_seconds = 3600,
                                                             .upload = 4000000000,
                                                             .download = 1000})};
            }};
  }

  statistics_timing timing() {
    // Two separate times are at work: the interval is real time between polls, while the clock
    // decides whether a calculation or a report is due.
    return {.check_interval = 5ms, .clock = [this] { return clock_.now(); }};
  }

  // The "v5" scorer, counted.
  tevra_score_function counting_score() {
    return [this](auto const& c, auto const& p, auto const& pc, auto& out) {
      // Counted before the score is worked out, so scores_ == 1 tells that a calculation has
      // begun, not that it was stored or reported. The tests follow such a wait with
      // more_checks().
      ++scores_;
      return velmora::tevra_v5_score_function(c, p, pc, out);
    };
  }

  std::unique_ptr<statistics_thread> make(tevra_score_function f) {
    return std::make_unique<statistics_thread>(sources(), calc_, log_.logger(), timing(),
                                               std::move(f));
  }

  // Waits for n more checks: the check before the last has then finished.
  bool more_checks(int n) {
    // With 7 checks counted and n = 2 the target is 9; once check 9 is counted, check 8 has run to
    // its end.
    int const target = checks_ + n;
    return wait_until([&] { return checks_ >= target; });
  }

  memory_settings settings_;
  std::shared_ptr<tevra_stats_calculator> calc_ =
      std::make_shared<tevra_stats_calculator>(settings_, 44046453u);
  std::atomic<int> loading_{1};
  std::atomic<int> pending_{3};
  std::atomic<int> checks_{0};
  std::atomic<int> scores_{0};
  manual_clock clock_{at("2024-05-01T08:00:00")};
  log_capture log_{"stats-gen"};
  recording_reporter reporter_;
  // Declared last and so destroyed first: the former reporter is back in place before reporter_
  // goes.
  scoped_reporter installed_{&reporter_};
};

TEST_F(statistics_thread_test, computes_once_loaded_then_per_interval_and_reports_daily) {
  auto t = make(counting_score());
  t->start();
  ASSERT_TRUE(more_checks(3));
  EXPECT_EQ(scores_, 0);
  // Three more checks were counted, so at least two of them have finished and written their line.
  // The 3 in it is pending_.
  EXPECT_GE(log_.count_containing("debug Loading 3"), 2);
  EXPECT_EQ(t->state(), statistics_thread::running);

  // The first check after loading computes and reports.
  loading_ = 2;
  pending_ = 0;
  ASSERT_TRUE(wait_until([&] { return scores_ == 1; }));
  ASSERT_TRUE(more_checks(3));
  EXPECT_EQ(scores_, 1);
  EXPECT_GE(log_.count_containing("debug Continuing 0"), 1);
  auto events = reporter_.events();
  // One report consists of two records, "seeding" followed by "torrent_seeding".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "seeding");
  EXPECT_EQ(events[0].flags, 4103);
  EXPECT_EQ(events[0].body["version"], 2);
  EXPECT_EQ(events[0].body["action"], tag_action("seeding.success"));
  EXPECT_EQ(events[0].body["curts"], "2024-05-01T08:00:00");
  EXPECT_EQ(events[0].body["curast"], 1);
  EXPECT_EQ(events[1].name, "torrent_seeding");
  EXPECT_EQ(events[1].flags, 4103);
  EXPECT_EQ(events[1].body, (nlohmann::json{{"active_seeding_torrents", 1},
                                            {"version", 2},
                                            {"action", tag_action("torrent_seeding.success")}}));

  // 29 s later nothing; 30 s later the next calculation, but no report.
  clock_.advance(seconds(29));
  ASSERT_TRUE(more_checks(3));
  EXPECT_EQ(scores_, 1);
  EXPECT_GE(log_.count_containing("debug Continuing 29"), 1);
  clock_.advance(seconds(1));
  // 29 + 1 makes exactly 30 s since the first calculation, so the limit itself is already enough.
  ASSERT_TRUE(wait_until([&] { return scores_ == 2; }));
  ASSERT_TRUE(more_checks(2));
  EXPECT_EQ(reporter_.count("seeding"), 1);

  // A day after the first report the records go out again.
  clock_.advance(hours(24) - seconds(30));
  // The clock already stood 30 s past the first report, so this step lands on exactly 24 hours
  // after it, 2024-05-02T08:00:00. It makes both a calculation and a report due.
  ASSERT_TRUE(wait_until([&] { return scores_ == 3; }));
  ASSERT_TRUE(more_checks(2));
  EXPECT_EQ(reporter_.count("seeding"), 2);
  EXPECT_EQ(reporter_.count("torrent_seeding"), 2);
  EXPECT_EQ(reporter_.count("tevra_stats_calc_failure"), 0);

  t->stop();
  EXPECT_EQ(t->state(), statistics_thread::ended);
  EXPECT_EQ(log_.count_containing("debug Stopped"), 1);
  EXPECT_EQ(log_.count_containing("debug Exiting"), 1);
}

TEST_F(statistics_thread_test, every_failed_calculation_is_reported) {
  loading_ = 2;
  auto t = make([this](auto const&, auto const&, auto const&, auto&) {
    ++scores_;
    return velmora::calculate_score_result::scorer_failed;
  });
  t->start();
  ASSERT_TRUE(wait_until([&] { return scores_ == 1; }));
  ASSERT_TRUE(more_checks(2));
  clock_.advance(seconds(30));
  // The second failure comes 30 s after the first, well within a day, so the daily limit on
  // reports doesn't hold it back.
  ASSERT_TRUE(wait_until([&] { return scores_ == 2; }));
  ASSERT_TRUE(more_checks(2));
  t->stop();

  auto const events = reporter_.events();
  // Two events in all also shows that a failed calculation sends no "seeding" or "torrent_seeding"
  // record.
  ASSERT_EQ(events.size(), 2u);
  for (auto const& e : events) {
    EXPECT_EQ(e.name, "tevra_stats_calc_failure");
    EXPECT_EQ(e.flags, 4103);
    EXPECT_EQ(e.body, (nlohmann::json{{"version", 2},
                                      {"action", tag_action("tevra_stats_calc_failure")},
                                      {"result", 1}}));
  }
  EXPECT_EQ(log_.count_containing("error Reporting stats calc failure"), 2);
}

TEST_F(statistics_thread_test, without_a_reporter_the_records_wait_for_one) {
  // Takes out the reporter the fixture installed. installed_ still restores the one before it at
  // the end of the test.
  analytics_reporter::set_instance(nullptr);
  loading_ = 2;
  auto t = make(counting_score());
  t->start();
  ASSERT_TRUE(wait_until([&] { return scores_ == 1; }));
  ASSERT_TRUE(more_checks(2));
  EXPECT_EQ(log_.count_containing("debug No analytics reporter"), 1);

  analytics_reporter::set_instance(&reporter_);
  clock_.advance(seconds(30));
  ASSERT_TRUE(wait_until([&] { return scores_ == 2; }));
  ASSERT_TRUE(more_checks(2));
  t->stop();
  // The record goes out with the next calculation, 30 s later and not a day later: a report that
  // found no reporter doesn't start the daily interval.
  EXPECT_EQ(reporter_.count("seeding"), 1);
  EXPECT_EQ(reporter_.count("torrent_seeding"), 1);
}

TEST_F(statistics_thread_test, a_stop_before_start_only_logs_and_a_stopped_thread_stays_stopped) {
  auto t = make(counting_score());
  t->stop();
  // The early stop leaves the state untouched, so the start below still works.
  EXPECT_EQ(t->state(), statistics_thread::never_started);
  EXPECT_EQ(log_.count_containing("debug Not running"), 1);

  t->start();
  ASSERT_TRUE(wait_until([&] { return t->state() == statistics_thread::running; }));
  t->stop();
  EXPECT_EQ(t->state(), statistics_thread::ended);
  int const checks = checks_;
  t->start();  // a second start starts nothing
  EXPECT_EQ(t->state(), statistics_thread::ended);
  t->stop();
  // Had the second start launched a thread, its checks would have raised the counter past the
  // value taken after the first stop.
  EXPECT_EQ(checks_, checks);
}

TEST_F(statistics_thread_test, a_stop_right_after_start_joins_the_thread) {
  // Often the thread has not run yet (state "created"): the stop must still
  // end and join it before the object goes.
  for (int i = 0; i < 50; ++i) {
    // A new object for each round, because a stopped one can't be started again. The rounds repeat
    // a race that depends on scheduling.
    auto t = make(counting_score());
    t->start();
    t->stop();
    EXPECT_EQ(t->state(), statistics_thread::ended) << i;
  }
}

TEST_F(statistics_thread_test, a_stop_during_a_calculation_waits_for_it) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loading_ = 2;
  auto t = make([&](auto const& c, auto const& p, auto const& pc, auto& out) {
    // Just the first call signals, since setting a promise twice throws.
    if (++scores_ == 1) {
      entered.set_value();
      // The limit ends the wait even if an assertion leaves the test before release is set.
      released.wait_for(std::chrono::seconds(10));
    }
    return velmora::tevra_v5_score_function(c, p, pc, out);
  });
  t->start();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // stop() blocks until the calculation is over, so it runs on a thread of its own and leaves this
  // one free to release the scorer.
  auto stopping = std::async(std::launch::async, [&] { t->stop(); });
  ASSERT_TRUE(wait_until([&] { return t->state() == statistics_thread::stop_requested; }));
  // The stop has been requested but must not return while the scorer is still held.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(t->state(), statistics_thread::ended);
  EXPECT_EQ(scores_, 1);
  EXPECT_EQ(log_.count_containing("debug Canceling"), 1);
  // The calculation it finished was kept.
  EXPECT_EQ(settings_.get_str("prev_stats_timestamp", ""), "2024-05-01T08:00:00");
  // The report that belongs to the finished calculation still goes out, although the stop was
  // requested before it.
  EXPECT_EQ(reporter_.count("seeding"), 1);
}

}  // namespace
}  // namespace velmora::test
