// The playback stamp and the session totals at clean-up, through the object
// the core owns, over a real general store and a real two-torrent swarm.
#include <filesystem>
#include <memory>
#include <regex>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "core/paths/paths.hpp"
#include "app/stats/stats_threads.hpp"
#include "core/store/general_store.hpp"
#include "tests/stats/stats_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Checks two things the statistics object does on demand: stamping the time of a playback, and
// summing session totals into one analytics record. The fixture makes the data folder before it
// opens a real general store, and make() combines that store with in-memory settings, captured
// logs and a torrent source chosen by the test. Both tests call the object directly and don't
// start its statistics thread. The expected totals come from the same frozen statuses the object
// is handed, so live counters can't shift between the two sums.
class session_reports_test : public sandbox_test {
 protected:
  session_reports_test() {
    std::filesystem::create_directories(cfg().data_folder);
    store_ = std::make_unique<general_store>(nullptr, store_log_.logger(), store_file_path());
  }

  std::unique_ptr<stats_threads> make(std::function<std::vector<lt::torrent_status>()> torrents,
                                      lt::session& engine) {
    return std::make_unique<stats_threads>(stats_threads_config{
        .sources = {.loading_status =
                        [](int& s, int& p) {
                          // State 2 with nothing pending is the pair the statistics thread's own
                          // tests use for "stored torrents are loaded".
                          s = 2;
                          p = 0;
                        },
                    .torrents = std::move(torrents)},
        .calculator = std::make_shared<tevra_stats_calculator>(settings_, 44046453u),
        .wallet = {.engine = engine,
                   .settings = settings_,
                   .store = *store_,
                   .update_platform = nullptr,
                   .log_level = 4,
                   .on_alert = {},
                   .log = wallet_log_.logger()},
        .stats_log = stats_log_.logger(),
        .playback_log = playback_log_.logger()});
  }

  // The log captures stand before store_, so they are built before the store takes its logger and
  // destroyed after it.
  log_capture store_log_{"general-store"};
  log_capture stats_log_{"stats-gen"};
  log_capture wallet_log_{"wallet_launcher"};
  log_capture playback_log_{"torrent_file_playback"};
  memory_settings settings_;
  std::unique_ptr<general_store> store_;
};

TEST_F(session_reports_test, playback_stamps_last_time_played) {
  auto ses = make_loopback_session();
  // The torrent source is an empty std::function, which throws std::bad_function_call when called;
  // the playback path has to work without asking for statuses.
  auto threads = make({}, *ses);
  auto const on_playback = threads->playback_reporter();
  std::string const before =
      boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time());
  on_playback("0123456789abcdef0123456789abcdef01234567", 3);
  std::string const after =
      boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time());

  std::string const stamp = store_->get_string("last_time_played", "");
  EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{8}T[0-9]{6}"))) << stamp;
  // The stamp has fixed width, as in 20240501T080000, so comparing the strings compares the times.
  // All three can fall within the same second, hence less-or-equal on both sides.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  // The expected message is built from the stamp read back from the store, so the log line and the
  // stored value must agree.
  EXPECT_EQ(playback_log_.count_containing(
                "debug Setting last time played to " + stamp +
                " for torrent 0123456789abcdef0123456789abcdef01234567 file 3"),
            1);
}

TEST_F(session_reports_test, session_totals_sum_a_real_two_torrent_session) {
  torrent_spec one;
  one.name = "one";
  one.seed = 11;
  torrent_spec two;
  // A different name gives a different info-hash, so the sessions hold two torrents and not the
  // same one twice.
  two.name = "two";
  two.seed = 12;
  two.files = {{"", 300000}};
  auto const a = make_torrent(sandbox().sub("seed", true), one);
  auto const b = make_torrent(sandbox().sub("seed", true), two);
  seeder seed;
  seed.add(a);
  seed.add(b);

  // A downloader takes both torrents from the seeder.
  auto leech = make_loopback_session();
  for (auto const* t : {&a, &b}) {
    auto p = t->params_in(sandbox().sub("leech", true));
    lt::error_code ec;
    auto h = leech->add_torrent(std::move(p), ec);
    ASSERT_FALSE(ec) << ec.message();
    seed.connect(h);
    ASSERT_TRUE(wait_for_status(
        h, [](lt::torrent_status const& s) { return s.is_seeding; }, std::chrono::seconds(30)));
  }
  std::int64_t const payload = a.ti->total_size() + b.ti->total_size();
  auto statuses = [&] {
    std::vector<lt::torrent_status> out;
    for (auto const& h : seed.session().get_torrents()) out.push_back(h.status());
    return out;
  };
  // The downloader being complete doesn't mean the seeder's counters have caught up, so this polls
  // them. total_upload also counts protocol bytes, so the sum can exceed the payload and an exact
  // match would not do.
  ASSERT_TRUE(wait_until([&] {
    std::int64_t up = 0;
    for (auto const& s : statuses()) up += s.total_upload;
    return up >= payload;
  }));

  // What the report sums, taken from the same statuses it is given.
  auto const fixed = statuses();
  // From here on the test works on this copy. Asking the live session again could give other peer
  // counts or durations than the report saw.
  ASSERT_EQ(fixed.size(), 2u);
  std::int64_t up = 0, seeding = 0, peers = 0, seeds = 0;
  for (auto const& s : fixed) {
    up += s.total_upload;
    seeding += std::chrono::duration_cast<std::chrono::seconds>(s.seeding_duration).count();
    peers += s.num_peers;
    seeds += s.num_seeds;
  }
  auto threads = make([&] { return fixed; }, seed.session());

  recording_reporter reporter;
  {
    // The inner scope puts the former reporter back before the events are read and before the null
    // reporter goes in below.
    scoped_reporter installed(&reporter);
    threads->report_session_stats();
  }
  auto const events = reporter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tevra2_analytics_exit");
  EXPECT_EQ(events[0].flags, 4103);
  EXPECT_EQ(events[0].body,
            (nlohmann::json{{"version", 2},
                            {"action", analytics_version_tag() +
                                           ".web_session.tevra2_analytics.report_session_stats"},
                            {"upload_bytes", up},
                            {"seeding_duration_seconds", seeding},
                            {"num_peers", peers},
                            {"num_seeds", seeds}}));
  // Ties the record to real traffic: the comparison above would also hold if all the sums were
  // zero.
  EXPECT_GE(events[0].body["upload_bytes"].get<std::int64_t>(), payload);

  // Without a reporter (telemetry off, tests) it only logs.
  scoped_reporter none(nullptr);
  threads->report_session_stats();
  // Both calls log the line, with a reporter or without, while the recorded events stay at the one
  // from the first call.
  EXPECT_EQ(stats_log_.count_containing("debug Session Statistics Reporting"), 2);
  EXPECT_EQ(reporter.events().size(), 1u);
}

}  // namespace
}  // namespace velmora::test
