// The seeding-statistics accumulator over the real settings store: resets,
// removed torrents, snapshots and their records, the daily roll-over,
// persistence across a restart and stored time stamps that don't parse.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/version.hpp"
#include "core/paths/paths.hpp"
#include "core/settings/save_settings.hpp"
#include "telemetry/scores/tevra_scorers.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"
#include "tests/stats/stats_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using result = velmora::calculate_score_result;

// Checks the seeding totals a calculator keeps in the real settings store and the records it makes
// from them. Removed torrents are added to stored totals; calculate() adds the live torrents,
// scores the sum against the previous day's snapshot and, once a day has passed, stores the sum as
// the new snapshot. The tests seed the store with known values, call the calculator with fixed
// times, and compare the report with what was written back. Restarts are imitated by saving the
// file and rebuilding store and calculator.
constexpr std::uint32_t build_version =  // 44046453 for 1.5.0.6261
    (version::major << 25) + (version::minor << 21) + (version::patch << 16) +
    version::build_number;
// Packed like build_version: 33554432 for major 1, 4194304 for minor 2 and 524288 for patch 8.
// With a build number below 65536, a patch below 32 and a minor below 16 the parts don't overlap,
// so comparing the numbers compares the versions.
constexpr std::uint32_t min_version = 38273024;  // 1.2.8.0

class calculator_test : public sandbox_test {
 protected:
  calculator_test() {
    std::filesystem::create_directories(cfg().data_folder);
    ses_ = make_loopback_session();
    open_store();
  }
  // The calculator works on the store and the store on the session, so they go in that order.
  ~calculator_test() override {
    calc_.reset();
    store_.reset();
  }

  void open_store() {
    store_ = std::make_unique<velmora::save_settings>(*ses_, settings_file_path());
    std::error_code ec;
    // The error is left unchecked, since no settings file need exist when the fixture first opens
    // the store.
    store_->load(ec);
  }

  // The calculator as the core makes it, with the statistics thread's scorer.
  tevra_stats_calculator& make_calculator() {
    calc_ = std::make_shared<tevra_stats_calculator>(*store_, build_version, log_.logger());
    calc_->set_reset_version(min_version);
    calc_->set_score_function(&velmora::tevra_v5_score_function);
    // The reference holds until calc_ is replaced, by another make_calculator() or by restart().
    return *calc_;
  }

  // Writes the file and starts over with a new store and calculator, as a
  // restart of the program does.
  void restart() {
    std::error_code ec;
    store_->save(ec);
    // A failed ASSERT returns from restart() alone; the calling test carries on with the old store
    // and calculator.
    ASSERT_FALSE(ec) << ec.message();
    calc_.reset();
    store_.reset();
    open_store();
    make_calculator();
  }

  // Settings as an older run left them.
  void store_state(std::int64_t reset_version, std::string const& reset_ts) {
    store_->set_int("reset_version", reset_version);
    store_->set_str("reset_ts", reset_ts);
    store_->set_int("count_seeding_torrents", 2);
    store_->set_int("total_deleted_seeding_torrents_time", 7200);
    store_->set_int("count_deleted_torrents", 3);
    store_->set_int("deleted_torrents_total_upload", 3000);
    store_->set_int("deleted_torrents_total_download", 1500);
    store_->set_str("stats_timestamp", "2024-04-30T10:00:00");
    store_->set_int("active_seeding_torrents", 1);
    store_->set_int("prev_count_seeding_torrents", 4);
    store_->set_int("prev_total_deleted_seeding_torrents_time", 86400);
    store_->set_int("prev_count_deleted_torrents", 6);
    store_->set_int("prev_deleted_torrents_total_upload", 9000);
    store_->set_int("prev_deleted_torrents_total_download", 8000);
    store_->set_int("prev_tevra_score", 321);
    store_->set_str("prev_tevra_score_alg_id", "v5");
    store_->set_str("prev_tevra_score_coeff_set_id", "v5");
    store_->set_str("prev_stats_timestamp", "2024-05-01T00:00:00");
  }

  // The defaults can't be mistaken for stored zeros or empty strings, so a key that was never
  // written fails the comparison.
  std::int64_t num(char const* key) { return store_->get_int(key, -1); }
  std::string text(char const* key) { return store_->get_str(key, "<missing>"); }

  log_capture log_{"stats-gen"};
  std::unique_ptr<lt::session> ses_;
  std::unique_ptr<velmora::save_settings> store_;
  std::shared_ptr<tevra_stats_calculator> calc_;
};

TEST_F(calculator_test, first_load_resets_old_or_unstamped_totals) {
  struct row {
    char const* name;
    std::int64_t version;  // -1: no such key
    char const* reset_ts;  // nullptr: no such key
    bool reset;
  };
  // The totals are kept when the stored version is at least the minimum and the reset stamp can be
  // read; either one failing resets them. The rows at min_version - 1 and min_version pin the
  // limit.
  row const rows[] = {
      {"nothing stored yet", -1, nullptr, true},
      {"one below the minimum", min_version - 1, "2024-01-01T00:00:00", true},
      {"the minimum", min_version, "2024-01-01T00:00:00", false},
      {"this build", build_version, "2024-01-01T00:00:00", false},
      {"empty stamp", build_version, "", true},
      {"stamp not-a-date-time", build_version, "not-a-date-time", true},
      {"stamp that doesn't parse", build_version, "yesterday", true},
  };
  ptime const now = at("2024-05-01T08:30:00");
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one store. The first row needs it untouched and must stay first; the later
    // ones overwrite the keys their predecessor left.
    if (r.version >= 0) store_state(r.version, r.reset_ts);  // the first row: a fresh store
    // The stored state is judged when a calculator first loads it, so each row gets a new one.
    auto& calc = make_calculator();
    nlohmann::json report, torrents;
    ASSERT_EQ(calc.calculate({}, now, report, torrents), result::success);
    if (r.reset) {
      EXPECT_EQ(num("reset_version"), build_version);
      EXPECT_EQ(text("reset_ts"), "2024-05-01T08:30:00");
      EXPECT_EQ(num("count_deleted_torrents"), 0);
      EXPECT_EQ(num("deleted_torrents_total_upload"), 0);
      // A reset clears the time of the last removal, and calculating with no torrents doesn't set
      // it.
      EXPECT_EQ(text("stats_timestamp"), "not-a-date-time");
      // Nothing was carried: the report scores against zeros.
      EXPECT_EQ(report["prvscr"], 0);
      EXPECT_EQ(report["prvts"], "not-a-date-time");
      EXPECT_EQ(report["rstts"], "2024-05-01T08:30:00");
      EXPECT_EQ(report["rstver"], build_version);
      EXPECT_EQ(report["lifetime_segment_duration"], 0);
    } else {
      EXPECT_EQ(num("reset_version"), r.version);
      EXPECT_EQ(text("reset_ts"), r.reset_ts);
      EXPECT_EQ(num("count_deleted_torrents"), 3);
      EXPECT_EQ(report["prvscr"], 321);
      EXPECT_EQ(report["prvttu"], 9000);
      EXPECT_EQ(report["prvts"], "2024-05-01T00:00:00");
      EXPECT_EQ(report["curttu"], 3000);  // the removed totals alone
      EXPECT_EQ(report["rstts"], r.reset_ts);
      EXPECT_EQ(report["rstver"], r.version);
      // From the stored stats_timestamp, 2024-04-30T10:00:00, to now at 08:30 the next day: 22.5
      // hours, or 81000 s.
      EXPECT_EQ(report["lifetime_segment_duration"], 22 * 3600 + 30 * 60);
    }
  }
  // Only the stamp that doesn't parse is logged, once.
  EXPECT_EQ(log_.count_containing("Unreadable time stamp in reset_ts: 'yesterday'"), 1);
  // An empty stamp and "not-a-date-time" mean that there is no time, so those rows reset the
  // totals without a log line.
  EXPECT_EQ(log_.count_containing("Unreadable"), 1);
}

TEST_F(calculator_test, removed_torrents_add_to_the_stored_totals) {
  auto& calc = make_calculator();
  ptime const t1 = at("2024-05-01T08:00:00");
  // Not finished: its traffic and the torrent itself count, but the seeding count and the seeding
  // time stay at zero.
  calc.add_removed_torrent(status({.finished = false, .upload = 100, .download = 1000}), t1);
  EXPECT_EQ(num("count_deleted_torrents"), 1);
  EXPECT_EQ(num("deleted_torrents_total_upload"), 100);
  EXPECT_EQ(num("deleted_torrents_total_download"), 1000);
  EXPECT_EQ(num("count_seeding_torrents"), 0);
  EXPECT_EQ(num("total_deleted_seeding_torrents_time"), 0);
  EXPECT_EQ(text("stats_timestamp"), "2024-05-01T08:00:00");

  ptime const t2 = t1 + hours(2);
  calc.add_removed_torrent(
      status({.finished = true, .finished_seconds = 3600, .upload = 50, .download = 7}), t2);
  EXPECT_EQ(num("count_deleted_torrents"), 2);
  // 100 + 50 bytes up and, below, 1000 + 7 bytes down; the finished torrent also brings its 3600 s
  // of seeding.
  EXPECT_EQ(num("deleted_torrents_total_upload"), 150);
  EXPECT_EQ(num("deleted_torrents_total_download"), 1007);
  EXPECT_EQ(num("count_seeding_torrents"), 1);
  EXPECT_EQ(num("total_deleted_seeding_torrents_time"), 3600);
  EXPECT_EQ(text("stats_timestamp"), "2024-05-01T10:00:00");

  tevra_stats_calculator::tevra_torrent_stats removed;
  // Index 0 gives the totals of the removed torrents. An index of 2 is refused with false.
  ASSERT_TRUE(calc.get_stats(0, removed));
  EXPECT_EQ(removed.torrent_count, 2);
  EXPECT_EQ(removed.active_seeding, 0);
  EXPECT_EQ(removed.timestamp, t2);
  EXPECT_FALSE(calc.get_stats(2, removed));

  // An empty list scores the removed totals alone; the segment runs from the
  // last removal.
  nlohmann::json report, torrents;
  ASSERT_EQ(calc.calculate({}, t2 + seconds(90), report, torrents), result::success);
  EXPECT_EQ(report["curcst"], 1);
  EXPECT_EQ(report["curtst"], 3600);
  EXPECT_EQ(report["curttu"], 150);
  EXPECT_EQ(report["curttd"], 1007);
  EXPECT_EQ(report["curast"], 0);
  EXPECT_EQ(report["lifetime_segment_duration"], 90);
  EXPECT_EQ(torrents, (nlohmann::json{{"active_seeding_torrents", 0}}));
}

TEST_F(calculator_test, a_snapshot_counts_seeding_by_finish_pause_and_state) {
  auto& calc = make_calculator();
  calc.add_removed_torrent(
      status({.finished = true, .finished_seconds = 10, .upload = 1, .download = 2}),
      at("2024-05-01T07:00:00"));
  // The amounts double from one torrent to the next, so a wrong sum shows which torrent was left
  // out or counted twice.
  std::vector<lt::torrent_status> const torrents{
      status({.finished = true,
              .state = lt::torrent_status::seeding,
              .finished_seconds = 100,
              .upload = 1000,
              .download = 10}),
      status({.finished = true,
              .state = lt::torrent_status::finished,
              .finished_seconds = 200,
              .upload = 2000,
              .download = 20}),
      status({.finished = true,
              .paused = true,
              .state = lt::torrent_status::seeding,
              .finished_seconds = 400,
              .upload = 4000,
              .download = 40}),
      status({.finished = true,
              .state = lt::torrent_status::checking_files,
              .finished_seconds = 800,
              .upload = 8000,
              .download = 80}),
      status({.finished = false,
              .state = lt::torrent_status::downloading,
              .upload = 16000,
              .download = 160}),
  };
  ptime const now = at("2024-05-01T08:00:00");
  nlohmann::json report, torrent_report;
  ASSERT_EQ(calc.calculate(torrents, now, report, torrent_report), result::success);

  std::set<std::string> keys;
  for (auto const& [k, v] : report.items()) keys.insert(k);
  std::set<std::string> const expected_keys{"lifetime_segment_duration",
                                            "curast",
                                            "curcst",
                                            "curtst",
                                            "curttu",
                                            "curttd",
                                            "curts",
                                            "prvast",
                                            "prvcst",
                                            "prvtst",
                                            "prvttu",
                                            "prvttd",
                                            "prvts",
                                            "curscr",
                                            "cursalgid",
                                            "curscsid",
                                            "prvscr",
                                            "prvsalgid",
                                            "prvscsid",
                                            "rstts",
                                            "rstver"};
  // Comparing whole sets fails on an additional key as well as on a missing one.
  EXPECT_EQ(keys, expected_keys);
  // The first two count as active: finished, not paused, and in state seeding or finished. The
  // paused one and the one checking its files don't.
  EXPECT_EQ(report["curast"], 2);
  // The four finished torrents plus the removed one. Being paused or checking doesn't matter here,
  // in contrast to the active count.
  EXPECT_EQ(report["curcst"], 5);
  // 10 from the removed torrent plus 100 + 200 + 400 + 800 from the finished ones.
  EXPECT_EQ(report["curtst"], 1510);
  // Traffic counts for unfinished torrents too: 1 + 1000 + 2000 + 4000 + 8000 + 16000. The
  // download sum works the same way: 2 + 10 + 20 + 40 + 80 + 160 = 312.
  EXPECT_EQ(report["curttu"], 31001);
  EXPECT_EQ(report["curttd"], 312);
  EXPECT_EQ(report["curts"], "2024-05-01T08:00:00");
  EXPECT_EQ(report["cursalgid"], "v5");
  EXPECT_EQ(report["curscsid"], "v5");
  EXPECT_EQ(report["prvsalgid"], "");
  EXPECT_EQ(report["lifetime_segment_duration"], 3600);
  // The JSON library compares numbers by value across types, so equality alone wouldn't notice a
  // change from unsigned to signed.
  EXPECT_TRUE(report["rstver"].is_number_unsigned());
  EXPECT_TRUE(report["curttu"].is_number_integer());
  EXPECT_EQ(torrent_report, (nlohmann::json{{"active_seeding_torrents", 2}}));

  // The first calculation rolls over at once and is stored whole.
  EXPECT_EQ(num("active_seeding_torrents"), 2);
  EXPECT_EQ(num("prev_count_seeding_torrents"), 5);
  // Despite its name, the key holds the whole snapshot: one removed torrent plus the five in the
  // list.
  EXPECT_EQ(num("prev_count_deleted_torrents"), 6);
  EXPECT_EQ(num("prev_tevra_score"), report["curscr"].get<std::int64_t>());
  EXPECT_EQ(text("prev_tevra_score_alg_id"), "v5");
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-01T08:00:00");

  // The web UI's export shows the same calculation.
  nlohmann::json exported = nlohmann::json::object();
  EXPECT_EQ(calc.export_stats(exported), "2024-05-01T08:00:00");
  EXPECT_EQ(exported["curast"], 2);
  EXPECT_EQ(exported["curscr"], report["curscr"]);
  // The report was built before the roll-over and the export is made after it, so the previous
  // snapshot is now this very calculation.
  EXPECT_EQ(exported["prvts"], "2024-05-01T08:00:00");
  EXPECT_FALSE(exported.contains("rstver"));
  EXPECT_FALSE(exported.contains("lifetime_segment_duration"));
}

TEST_F(calculator_test, the_previous_snapshot_rolls_over_at_exactly_one_day) {
  auto& calc = make_calculator();
  ptime const t0 = at("2024-05-01T08:00:00");
  auto seeding = [](std::int64_t upload) {
    return std::vector<lt::torrent_status>{status({.finished = true,
                                                   .state = lt::torrent_status::seeding,
                                                   .finished_seconds = 86400,
                                                   .upload = upload,
                                                   .download = 1000000000})};
  };
  nlohmann::json r0, r1, r2, b;
  ASSERT_EQ(calc.calculate(seeding(10000000000), t0, r0, b), result::success);
  std::int64_t const score0 = r0["curscr"];
  // There was no earlier day to compare with. This calculation then becomes the stored day, which
  // the next reports refer to.
  EXPECT_EQ(r0["prvts"], "not-a-date-time");

  // A second short of a day: scored against t0, nothing rolls.
  ASSERT_EQ(calc.calculate(seeding(20000000000), t0 + seconds(86399), r1, b), result::success);
  EXPECT_EQ(r1["prvts"], "2024-05-01T08:00:00");
  EXPECT_EQ(r1["prvscr"], score0);
  EXPECT_EQ(r1["prvttu"], 10000000000);
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-01T08:00:00");
  // Still the upload from t0, not the 20000000000 just calculated: current totals reach the prev_
  // keys at a roll-over.
  EXPECT_EQ(num("prev_deleted_torrents_total_upload"), 10000000000);

  // Exactly a day: the report still shows t0, then the snapshot rolls.
  ASSERT_EQ(calc.calculate(seeding(30000000000), t0 + seconds(86400), r2, b), result::success);
  EXPECT_EQ(r2["prvts"], "2024-05-01T08:00:00");
  EXPECT_EQ(r2["prvscr"], score0);
  // The upload has tripled since t0 while the download stayed the same, so the score must rise.
  EXPECT_GT(r2["curscr"].get<std::int64_t>(), score0);
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-02T08:00:00");
  EXPECT_EQ(num("prev_deleted_torrents_total_upload"), 30000000000);
  EXPECT_EQ(num("prev_tevra_score"), r2["curscr"].get<std::int64_t>());

  // A clock set back behind the previous snapshot starts a new day there.
  nlohmann::json r3;
  // The elapsed time is minus one day here. Waiting for it to reach 24 hours would hold the old
  // snapshot for two days.
  ASSERT_EQ(calc.calculate(seeding(30000000000), t0, r3, b), result::success);
  EXPECT_EQ(r3["prvts"], "2024-05-02T08:00:00");
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-01T08:00:00");
}

TEST_F(calculator_test, a_failing_or_missing_score_function_changes_nothing) {
  store_state(build_version, "2024-01-01T00:00:00");
  // Built by hand because make_calculator() would set the scorer, and the first part needs a
  // calculator that was given none.
  calc_ = std::make_shared<tevra_stats_calculator>(*store_, build_version, log_.logger());
  calc_->set_reset_version(min_version);
  ptime const now = at("2024-05-01T08:00:00");

  nlohmann::json report = nlohmann::json::object(), torrents = nlohmann::json::object();
  EXPECT_EQ(calc_->calculate({}, now, report, torrents), result::no_score_function);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(torrents.empty());

  calc_->set_score_function([](auto const&, auto const&, auto const&, auto& out) {
    // The score is written before the failure is returned, to show that a partial result is
    // dropped: neither the store nor the export below contains 999.
    out.score = 999;
    return result::scorer_failed;
  });
  // 48 hours on, the stored day is long past, so a successful calculation would have rolled it
  // over.
  EXPECT_EQ(calc_->calculate({}, now + hours(48), report, torrents), result::scorer_failed);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-01T00:00:00");
  EXPECT_EQ(num("prev_tevra_score"), 321);
  nlohmann::json exported;
  // No calculation has succeeded, so the export has no current time and a zero score, while the
  // previous score still comes from the store.
  EXPECT_EQ(calc_->export_stats(exported), "not-a-date-time");
  EXPECT_EQ(exported["curscr"], 0);
  EXPECT_EQ(exported["prvscr"], 321);

  calc_->set_score_function(nullptr);
  // Passing an empty function differs from not setting one at all: the calculator calls it and the
  // exception reaches the caller, instead of no_score_function being returned.
  EXPECT_THROW(calc_->calculate({}, now, report, torrents), std::bad_function_call);
}

TEST_F(calculator_test, totals_and_the_previous_day_survive_a_restart) {
  auto& calc = make_calculator();
  ptime const t0 = at("2024-05-01T08:00:00");
  calc.add_removed_torrent(
      status({.finished = true, .finished_seconds = 500, .upload = 5000, .download = 50}), t0);
  std::vector<lt::torrent_status> const torrents{status({.finished = true,
                                                         .state = lt::torrent_status::seeding,
                                                         .finished_seconds = 3000,
                                                         .upload = 7000000000,
                                                         .download = 100})};
  nlohmann::json before, b;
  // The first calculation rolls over at once, so the restart finds this snapshot as the stored
  // day.
  ASSERT_EQ(calc.calculate(torrents, t0 + hours(1), before, b), result::success);

  restart();
  nlohmann::json after;
  // One hour after the stored day, so nothing rolls and the report shows what was read back from
  // the file.
  ASSERT_EQ(calc_->calculate(torrents, t0 + hours(2), after, b), result::success);
  // Not reset, and scored against the day stored before the restart.
  EXPECT_EQ(after["rstts"], before["rstts"]);
  EXPECT_EQ(after["prvscr"], before["curscr"]);
  EXPECT_EQ(after["prvts"], before["curts"]);
  // Pairs such as prvttu and curttu: what was current before the restart is the previous day after
  // it.
  for (char const* stem : {"ast", "cst", "tst", "ttu", "ttd"})
    EXPECT_EQ(after[std::string("prv") + stem], before[std::string("cur") + stem]) << stem;
  // 7000000000 from the live torrent plus 5000 from the removed one, whose total came through the
  // restart.
  EXPECT_EQ(after["curttu"], 7000005000);
  // Counted from the removal at t0, two hours back, so that stamp was saved and read back as well.
  EXPECT_EQ(after["lifetime_segment_duration"], 7200);
  // Totals unchanged since the stored day: its score is carried unchanged.
  EXPECT_EQ(after["curscr"], before["curscr"]);
  EXPECT_GT(after["curscr"].get<std::int64_t>(), 0);
}

TEST_F(calculator_test, stamps_that_dont_parse_count_as_none_and_are_logged_once) {
  store_state(build_version, "2024-01-01T00:00:00");
  // The right shape but an impossible month, day and hour; the other stamp isn't a date at all.
  // Both are set before the calculator exists, as it would find them at start-up. reset_ts stays
  // readable, which is why no reset follows.
  store_->set_str("stats_timestamp", "2024-13-45T99:00:00");
  store_->set_str("prev_stats_timestamp", "garbage");
  auto& calc = make_calculator();
  ptime const now = at("2024-05-01T08:00:00");

  // Neither call throws; the totals are kept (no reset).
  EXPECT_NO_THROW(calc.add_removed_torrent(status({.upload = 1}), now));
  // The three stored removals plus this one.
  EXPECT_EQ(num("count_deleted_torrents"), 4);
  EXPECT_EQ(text("stats_timestamp"), "2024-05-01T08:00:00");

  nlohmann::json report, b;
  ASSERT_EQ(calc.calculate({}, now + seconds(5), report, b), result::success);
  EXPECT_EQ(report["prvts"], "not-a-date-time");
  // The score stored with the unreadable time is still used; just the time counts as missing.
  EXPECT_EQ(report["prvscr"], 321);
  // The removal has replaced the unreadable stamp, so the segment runs from there.
  EXPECT_EQ(report["lifetime_segment_duration"], 5);
  // The previous snapshot had no time: it rolls over at once.
  EXPECT_EQ(text("prev_stats_timestamp"), "2024-05-01T08:00:05");
  // A second calculation would log again if the bad stamps were parsed anew, which the counts
  // below rule out.
  ASSERT_EQ(calc.calculate({}, now + seconds(10), report, b), result::success);

  EXPECT_EQ(log_.count_containing("Unreadable time stamp in stats_timestamp"), 1);
  EXPECT_EQ(log_.count_containing("Unreadable time stamp in prev_stats_timestamp: 'garbage'"), 1);
  EXPECT_EQ(log_.count_containing("Unreadable"), 2);
}

TEST_F(calculator_test, a_group_is_written_as_one_change) {
  // Each change callback runs after the whole group is in the store: a
  // reader (or the periodic save) never sees half a group.
  std::vector<std::string> seen;
  store_->set_int_callback([&](std::string const& name, std::int64_t) {
    // Reads two other keys from the store at the moment of the call, so the entry shows whether
    // their new values were already there.
    seen.push_back(name + ":" + std::to_string(store_->get_int("prev_tevra_score", -1)) + ":" +
                   store_->get_str("prev_stats_timestamp", ""));
  });
  store_->set_str_callback([&](std::string const& name, std::string const&) {
    seen.push_back(name + ":" + store_->get_str("prev_stats_timestamp", ""));
  });
  auto& calc = make_calculator();
  nlohmann::json report, b;
  ASSERT_EQ(calc.calculate({status({.upload = 5000000000})}, at("2024-05-01T08:00:00"), report, b),
            result::success);
  // The first calculation resets and rolls over, which triggers the callbacks as well. Those
  // entries are dropped.
  seen.clear();
  // Exactly one day later, so this calculation rolls over and writes the whole group.
  ASSERT_EQ(calc.calculate({status({.upload = 9000000000})}, at("2024-05-02T08:00:00"), report, b),
            result::success);
  std::int64_t const score = report["curscr"];
  std::string const suffix = std::to_string(score) + ":2024-05-02T08:00:00";
  // Numbers come first, then strings, in the order they are set. The first entry already shows the
  // new score and time although those keys are called back later. Keys whose value didn't change,
  // such as the seeding count of 0, are called back too.
  std::vector<std::string> const expected{
      "active_seeding_torrents:" + suffix,
      "prev_count_seeding_torrents:" + suffix,
      "prev_total_deleted_seeding_torrents_time:" + suffix,
      "prev_count_deleted_torrents:" + suffix,
      "prev_deleted_torrents_total_upload:" + suffix,
      "prev_deleted_torrents_total_download:" + suffix,
      "prev_tevra_score:" + suffix,
      "prev_tevra_score_alg_id:2024-05-02T08:00:00",
      "prev_tevra_score_coeff_set_id:2024-05-02T08:00:00",
      "prev_stats_timestamp:2024-05-02T08:00:00",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace velmora::test
