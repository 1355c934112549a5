// The session manager against a recording core and reporter, with queues
// and a clock driven by the test: start-up and shutdown reports, the timer's
// thresholds, the snapshot's rows, the platform callbacks before and after
// the manager, and the core's end while background jobs use it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/platform/platformapi.hpp"
#include "app/shell/work_queues.hpp"
#include "core/base/version.hpp"
#include "core/engine/torrent_key.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "tests/lifecycle/fake_core.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Holds all that a session_manager is built from. The callbacks from services() capture this and
// the platform's address, so the rig must not move afterwards and must outlive the manager;
// declare it first.
struct manager_rig {
  fake_core_state core;
  // Kept apart from the core's log, so that a test can compare the whole list of reports without
  // the core's entries in between.
  call_log reports;
  manual_queue main;
  manual_queue background;
  platformapi platform;
  // Read through the now callback at each call, so assigning to it moves the manager's clock.
  double now = 0;
  bool first_run = false;
  bool with_reporter = true;
  bool reporter_throws = false;
  // Plays the state of the login entry; the align callback makes the autostart setting follow it.
  bool entry_enabled = false;
  // Not owned: the manager owns the core, so this pointer is good only until clean_up.
  fake_core* made = nullptr;

  session_manager::services services() {
    return {.downloads = "/downloads",
            .log_level = 4,
            .platform = &platform,
            .make_core =
                [this](std::string const& downloads, platform_api* p, int) {
                  // The suffix appears only when the manager passes on the very platform object it
                  // was given.
                  core.calls.add("make_core " + downloads + (p == &platform ? " platform" : ""));
                  auto c = std::make_unique<fake_core>(core);
                  made = c.get();
                  return c;
                },
            .make_reporter = [this](session_core&) -> std::shared_ptr<shell_reporter> {
              // Two ways to have no reporter: the factory throws, or it returns null. The start-up
              // test expects the manager to carry on in both cases.
              if (reporter_throws)
                throw std::system_error(std::make_error_code(std::errc::io_error));
              if (!with_reporter) return nullptr;
              return std::make_shared<recording_reporter>(reports);
            },
            .post_main = [this](std::function<void()> fn) { main.post(std::move(fn)); },
            .post_background = [this](std::function<void()> fn) { background.post(std::move(fn)); },
            .now = [this] { return now; },
            .is_app_running_first_time = [this] { return first_run; },
            .align_autostart =
                [this](save_settings_interface& s) {
                  // Logged even when there is nothing to change, so the count of "align" is the
                  // number of checks. With the setting at 1 and the entry off, it writes 0; an
                  // unset setting counts as 0, and with the entry off nothing is written.
                  core.calls.add("align");
                  if ((s.get_int("autostart", 0) != 0) != entry_enabled)
                    s.set_int("autostart", entry_enabled);
                },
            .ensure_auto_start = {},
            .is_default_handler = {},
            .make_default_handler = {},
            .pick_path = {},
            .list_directory = {},
            .list_volumes = {}};
  }
};

// Builds a status with just the fields that the snapshot tests use. All statuses share one
// info-hash, so tests tell torrents apart by name.
lt::torrent_status status(std::string name, lt::torrent_status::state_t state, bool paused,
                          bool managed, int down = 0, int up = 0) {
  lt::torrent_status st;
  st.name = std::move(name);
  st.state = state;
  st.flags = {};
  if (paused) st.flags |= lt::torrent_flags::paused;
  if (managed) st.flags |= lt::torrent_flags::auto_managed;
  st.download_rate = down;
  st.upload_rate = up;
  // Half the total rate, so a snapshot that took the payload rate by mistake would show 1024 where
  // 2048 is expected.
  st.download_payload_rate = down / 2;
  st.upload_payload_rate = up / 2;
  // Twenty characters, the length of a SHA-1 hash, chosen readable so that the hex form can be
  // checked by eye.
  st.info_hashes = lt::info_hash_t(lt::sha1_hash("0123456789abcdefghij"));
  return st;
}

TEST(SessionManager, StartUpAndShutdownReportInOrderAndOnlyWithAReporter) {
  struct row {
    bool first_run;
    bool reporter;
    bool throws;
    std::vector<std::string> expected;
  };
  std::string const startup =
      "event startup {\"action\":\"" + analytics_version_tag() + ".vlweb.process_startup\"}";
  std::string const first =
      "event first_run {\"action\":\"" + analytics_version_tag() + ".vlweb.first_run\"}";
  std::string const shutdown =
      "event shutdown {\"action\":\"" + analytics_version_tag() + ".vlweb.process_shutdown\"}";
  // The reports are compared as a whole list, so an extra, missing or swapped one fails. A first
  // run adds one event between the two "cfu" entries. Without a reporter, or with a factory that
  // throws, the list is empty.
  std::vector<row> const rows{
      {false, true, false, {startup, "cfu", "cfu", shutdown, "flush", "stop"}},
      {true, true, false, {startup, "cfu", first, "cfu", shutdown, "flush", "stop"}},
      {true, false, false, {}},
      {true, true, true, {}},
  };
  for (auto const& r : rows) {
    manager_rig rig;
    rig.first_run = r.first_run;
    rig.with_reporter = r.reporter;
    rig.reporter_throws = r.throws;
    {
      // The inner scope destroys the manager before the checks. The counts of one below therefore
      // also show that the destructor, coming after clean_up, does not shut down a second time.
      session_manager m(rig.services());
      m.start([](std::string const&) {});
      m.clean_up();
      EXPECT_FALSE(m.has_core());
    }
    EXPECT_EQ(rig.reports.calls(), r.expected) << r.first_run << r.reporter << r.throws;
    // The first run turns the autostart setting on, with or without analytics.
    EXPECT_EQ(rig.core.calls.count("set_int autostart=1"), r.first_run ? 1 : 0);
    // Session statistics are asked of the core only when there is a reporter to go with them.
    EXPECT_EQ(rig.core.calls.count("session stats"), r.reporter && !r.throws ? 1 : 0);
    EXPECT_EQ(rig.core.log.count_containing("exiting application"), 1);
    EXPECT_EQ(rig.core.calls.count("core destroyed"), 1);
    // The installation time is recorded at start.
    EXPECT_EQ(rig.core.store.strings().count("installation_time"), 1u);
  }
}

TEST(SessionManager, AServerThatIsDownIsReportedAndStartGoesOn) {
  manager_rig rig;
  // Set before start, which reads it through is_server_running.
  rig.core.server_running = false;
  session_manager m(rig.services());
  m.start([](std::string const&) {});
  EXPECT_EQ(rig.reports.count("ga 0 vlweb_startup start_server vlweb_startup 1"), 1);
  EXPECT_EQ(rig.core.log.count_containing("critical failed to start web server"), 1);
  // Still reaches the core, which shows that start did not give up when the server was down. The
  // entry "launch_web_ui 00" means both flags false and no media.
  m.launch_ui();
  EXPECT_EQ(rig.core.calls.count("launch_web_ui 00"), 1);
  m.clean_up();
}

TEST(SessionManager, TheTimerChecksAutostartEachSecondAndRefreshesEachOneAndAHalf) {
  // (clock, login-item checks so far, refreshes queued so far); the
  // constructor queues one refresh.
  struct tick {
    double now;
    int checks;
    std::size_t refreshes;
  };
  // Checks go up at 1.0, 2.0 and 3.0, refreshes at 1.5 and 3.0, and the ticks in between change
  // neither. The times that sit right on a threshold are exact in binary, so rounding cannot push
  // them to the wrong side.
  std::vector<tick> const ticks{{0.0, 1, 2}, {0.1, 1, 2}, {1.0, 2, 2}, {1.5, 2, 3},
                                {1.9, 2, 3}, {2.0, 3, 3}, {3.0, 4, 4}, {3.1, 4, 4}};
  manager_rig rig;
  session_manager m(rig.services());
  m.start([](std::string const&) {});
  for (auto const& t : ticks) {
    rig.now = t.now;
    m.periodic_timer();
    EXPECT_EQ(rig.core.calls.count("align"), t.checks) << t.now;
    // Nothing runs the background queue in this test, so its size is the running total of
    // refreshes.
    EXPECT_EQ(rig.background.size(), t.refreshes) << t.now;
  }
  // The autostart entry rules: removed outside, the setting follows.
  rig.core.settings.set_int("autostart", 1);
  rig.entry_enabled = false;
  // Goes through the align callback: the setting is 1 and the entry is off, so 0 is written. This
  // is the fifth check, after the four from the ticks.
  m.verify_auto_start();
  // The default of -1 tells a stored 0 from a setting that is missing.
  EXPECT_EQ(rig.core.settings.get_int("autostart", -1), 0);
  m.clean_up();
  // No core: a tick does nothing more.
  rig.now = 10;
  m.periodic_timer();
  // Still five checks and four refreshes: neither clean_up nor the tick at 10 added one.
  EXPECT_EQ(rig.core.calls.count("align"), 5);
  EXPECT_EQ(rig.background.size(), 4u);
}

TEST(SessionManager, TheSnapshotListsDownloadsAndSeedsWithTotalRatesAndFlags) {
  using ts = lt::torrent_status;
  struct row {
    ts::state_t state;
    bool paused;
    bool managed;
    char const* section;  // nullptr: in neither
    bool shown_paused;
    bool shown_queued;
  };
  std::vector<row> rows;
  // Six states with both values of both flags give 24 rows. Only three of the states are shown;
  // fetching metadata and the two kinds of checking belong to neither section.
  for (auto state : {ts::checking_files, ts::downloading_metadata, ts::downloading, ts::finished,
                     ts::seeding, ts::checking_resume_data}) {
    char const* section = state == ts::downloading                        ? "downloading"
                          : state == ts::finished || state == ts::seeding ? "seeding"
                                                                          : nullptr;
    for (bool paused : {false, true})
      for (bool managed : {false, true})
        rows.push_back({state, paused, managed, section, paused && !managed, paused && managed});
  }
  // Each row has its own pair of rates, 1000 + i down and 2000 + i up, so a row in the wrong place
  // or a rate of the wrong direction shows in the comparison.
  std::vector<lt::torrent_status> list;
  for (std::size_t i = 0; i < rows.size(); ++i)
    list.push_back(status("t" + std::to_string(i), rows[i].state, rows[i].paused, rows[i].managed,
                          1000 + static_cast<int>(i), 2000 + static_cast<int>(i)));
  auto const snap = torrent_snapshot(list);
  ASSERT_EQ(snap.size(), 2u);
  // The next index to read in each section. They advance apart, because each section keeps the
  // order of the list while the rows of the other are skipped.
  std::size_t d = 0, s = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto const& r = rows[i];
    if (r.section == nullptr) continue;
    bool const down = std::string(r.section) == "downloading";
    auto const& got = snap[r.section][down ? d++ : s++];
    EXPECT_EQ(got["name"], "t" + std::to_string(i));
    // The total rate (with overhead), not the payload rate.
    EXPECT_EQ(got["speed"], std::to_string(down ? 1000 + i : 2000 + i));
    // The paused flag alone shows as paused; together with auto_managed it shows as queued. A row
    // is therefore never both.
    EXPECT_EQ(got["paused"], r.shown_paused) << i;
    EXPECT_EQ(got["queued"], r.shown_queued) << i;
  }
  EXPECT_EQ(snap["downloading"].size(), d);
  EXPECT_EQ(snap["seeding"].size(), s);
  // Fixed totals, so the loop cannot pass by matching nothing: one downloading state and two
  // seeding states, times four flag pairs.
  EXPECT_EQ(d, 4u);
  EXPECT_EQ(s, 8u);

  // An empty name shows as the info-hash in 40 lowercase hex digits.
  auto unnamed = status("", ts::downloading, false, false);
  auto const one = torrent_snapshot({unnamed});
  EXPECT_EQ(one["downloading"][0]["name"], torrent_key_hex(unnamed.info_hashes));
  EXPECT_EQ(one["downloading"][0]["name"].get<std::string>().size(), 40u);
  // The hash bytes are the characters "0" to "9" and "a" to "j", so the digits run from 30 to 39
  // and from 61 to 6a.
  EXPECT_EQ(one["downloading"][0]["name"], "303132333435363738396162636465666768696a");
}

TEST(SessionManager, TheSnapshotTextIsTheOneOfRowsBuiltKeyByKey) {
  // The plain way to build the snapshot, which the program's output lines
  // and the menus have always read.
  auto plain = [](std::vector<lt::torrent_status> const& list) {
    // Made as arrays from the start, so a section without rows is written as [] and not as null.
    auto downloading = nlohmann::json::array();
    auto seeding = nlohmann::json::array();
    for (auto const& st : list) {
      bool const paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
      bool const managed = static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
      auto row = [&](int rate) {
        return nlohmann::json{{"name", st.name.empty() ? torrent_key_hex(st.info_hashes) : st.name},
                              {"speed", std::to_string(rate)},
                              {"paused", paused && !managed},
                              {"queued", paused && managed}};
      };
      // The state picks both the section and the rate: download for a downloading torrent, upload
      // for a finished or seeding one. Other states add no row.
      if (st.state == lt::torrent_status::downloading) downloading.push_back(row(st.download_rate));
      if (st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding)
        seeding.push_back(row(st.upload_rate));
    }
    return nlohmann::json{{"downloading", downloading}, {"seeding", seeding}};
  };
  using ts = lt::torrent_status;
  // From nothing at all, through a list with nothing to show, to a mixed one. The last holds an
  // empty name, characters that JSON must escape, non-ASCII text, a long name, and rates from -1
  // to the largest 32-bit int.
  std::vector<std::vector<lt::torrent_status>> const lists = {
      {},
      {status("only checking", ts::checking_files, false, false)},
      {status("seed", ts::seeding, false, false, 0, 5)},
      {status("", ts::downloading, true, true, -1, 0),
       status("quote \" and \\ and \n", ts::finished, true, false, 7, 2147483647),
       status("\xc3\xa9t\xc3\xa9 \xe2\x98\x83", ts::downloading, false, true, 3145728, 1),
       status("a name longer than any short-string buffer keeps, twice over", ts::seeding, true,
              false, 0, 2049),
       status("metadata", ts::downloading_metadata, false, false, 9, 9),
       status("second down", ts::downloading, false, false, 2048, 0)},
  };
  for (auto const& list : lists) {
    auto const snap = torrent_snapshot(list);
    // The text is compared as well as the value, because JSON values can be equal and still be
    // written differently, as 1 and 1.0 are.
    EXPECT_EQ(snap.dump(), plain(list).dump());
    EXPECT_EQ(snap, plain(list));
  }
}

TEST(SessionManager, ARefreshStoresTheSnapshotAndTellsTheMainThreadOnlyWhenItChanged) {
  manager_rig rig;
  session_manager m(rig.services());
  int changes = 0;
  m.set_snapshot_observer([&] { ++changes; });
  m.start([](std::string const&) {});
  {
    // Released before the queue runs: torrent_list takes the same mutex on this thread and would
    // deadlock.
    std::lock_guard lock(rig.core.mutex);
    rig.core.list = {status("a", lt::torrent_status::downloading, false, false, 2048)};
  }
  // A refresh takes two steps. The background job reads the core's list and stores the snapshot;
  // the observer is then called from the main queue, so both must run, in this order. The refresh
  // queued by the constructor runs only now and so sees the new list.
  rig.background.run();
  rig.main.run();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(m.torrent_info()["downloading"][0]["speed"], "2048");
  m.update_torrent_infos();
  rig.background.run();
  rig.main.run();
  EXPECT_EQ(changes, 1);  // same list, no news
  m.clean_up();
  // After clean_up there is no core to ask, and the result is the snapshot of an empty list, with
  // both sections present.
  EXPECT_EQ(m.build_torrent_info(), torrent_snapshot({}));
}

// Each refresh tells the main thread exactly when what the menus show has
// changed: an order that moves a download past a seed changes nothing, one
// among the downloads does, as do a rate, a flag and a torrent that stops
// being shown.
TEST(SessionManager, ARefreshIsNewsExactlyWhenTheSnapshotChanges) {
  using st = lt::torrent_status;
  auto const down_a = status("a", st::downloading, false, false, 2048);
  auto const down_b = status("b", st::downloading, false, false, 10);
  auto const seed_c = status("c", st::seeding, false, false, 0, 300);
  struct step {
    char const* what;
    std::vector<lt::torrent_status> list;
    bool news;
  };
  // Each step is judged against the one before it, so the rows cannot be reordered freely. Moving
  // the seed leaves downloading [a] and seeding [c] as they were, which is no news; swapping the
  // downloads turns [a, b] into [b, a], which is.
  std::vector<step> const steps = {
      {"first list", {down_a, seed_c}, true},
      {"seed before the download", {seed_c, down_a}, false},
      {"another download after it", {seed_c, down_a, down_b}, true},
      {"downloads swapped", {down_b, seed_c, down_a}, true},
      {"seed moved between them", {down_b, down_a, seed_c}, false},
      {"a rate changed", {down_b, status("a", st::downloading, false, false, 4096), seed_c}, true},
      {"paused", {down_b, status("a", st::downloading, true, false, 4096), seed_c}, true},
      {"a torrent that is not shown",
       {down_b, status("a", st::checking_files, true, false), seed_c},
       true},
      {"the same again", {down_b, status("a", st::checking_files, true, false), seed_c}, false},
  };
  manager_rig rig;
  session_manager m(rig.services());
  int changes = 0;
  m.set_snapshot_observer([&] { ++changes; });
  m.start([](std::string const&) {});
  for (auto const& s : steps) {
    {
      std::lock_guard lock(rig.core.mutex);
      rig.core.list = s.list;
    }
    int const before = changes;
    m.update_torrent_infos();
    // At the first step the constructor's refresh is still queued too. Both jobs read the same
    // list, so only one of them finds a change and the count goes up by one.
    rig.background.run();
    rig.main.run();
    EXPECT_EQ(changes - before, s.news ? 1 : 0) << s.what;
    // Holds for the quiet steps as well: no news must mean an equal snapshot, not a stale one.
    EXPECT_EQ(m.torrent_info(), torrent_snapshot(s.list)) << s.what;
  }
  m.clean_up();
}

TEST(SessionManager, PlatformCallbacksReachTheHandlersUntilTheManagerIsGone) {
  manager_rig rig;
  std::vector<std::string> seen;
  // On the heap so that it can be destroyed halfway while the rig's platform lives on. Even before
  // a handler is set, notify answers true here, while a platform without a manager answers false.
  auto m = std::make_unique<session_manager>(rig.services());
  m->start([&](std::string const& url) { seen.push_back("open " + url); });
  // Before the handlers are set: nothing.
  EXPECT_TRUE(rig.platform.notify(2, "t", "m", 0, "", "c", "l"));
  rig.platform.restart_for_update();
  m->set_notification_handler([&](std::string const& t, std::string const& msg,
                                  std::string const& c,
                                  std::string const& l) { seen.push_back(t + msg + c + l); });
  m->set_notification_removal_handler([&] { seen.push_back("clear"); });
  m->set_sw_update_restart_handler([&] { seen.push_back("restart"); });
  // Only title, message and the last two texts reach the handler, hence "TMCL"; the numbers and
  // "hash" are not passed on.
  rig.platform.notify(2, "T", "M", 3, "hash", "C", "L");
  rig.platform.clear_notifications();
  rig.platform.restart_for_update();
  // Opens through the callback given to start, the one that writes "open " and the address into
  // seen.
  rig.platform.launch_web_ui("u", "p", "http://127.0.0.1:9", "", nullptr, false, false);
  EXPECT_EQ(rig.platform.generate_uuid().size(), 32u);
  std::string const url =
      "http://127.0.0.1:9/gui/index.html?v=" + std::string(version::full) + "&localauth=u:p";
  EXPECT_EQ(seen, (std::vector<std::string>{"TMCL", "clear", "restart", "open " + url}));
  EXPECT_EQ(rig.reports.count("ga 0 browser_url launch " + url + " 0"), 1);
  m->clean_up();
  // From here on the platform must not call into the manager or the handlers, though it had been
  // wired to both.
  m.reset();
  seen.clear();
  rig.platform.notify(2, "T", "M", 3, "hash", "C", "L");
  rig.platform.restart_for_update();
  rig.platform.launch_web_ui("u", "p", "http://127.0.0.1:9", "", nullptr, false, false);
  EXPECT_TRUE(seen.empty());
}

TEST(SessionManager, AlertJobsAndHelperJobsFindTheCoreOrNothing) {
  manager_rig rig;
  session_manager m(rig.services());
  m.start([](std::string const&) {});
  // Copied out of the state so that it can be called again after the core is gone.
  std::function<void()> notify;
  {
    std::lock_guard lock(rig.core.mutex);
    notify = rig.core.alert_notify;
  }
  ASSERT_TRUE(notify);
  // Only queues a job; the alerts are processed when the main queue runs.
  notify();
  rig.main.run();
  EXPECT_EQ(rig.core.alerts_processed.load(), 1);
  m.new_helper_version_notification("ignored", "2.0");
  // The notification posts its work to the core's network thread, so no row is updated until the
  // job is run by hand. The row is named "helper" whatever the first argument says.
  auto helper_jobs = rig.made->take_network_jobs();
  ASSERT_EQ(helper_jobs.size(), 1u);
  helper_jobs.front()();
  EXPECT_EQ(rig.core.calls.count("update row helper 2.0"), 1);
  m.new_helper_version_notification("ignored", "2.1");
  helper_jobs = rig.made->take_network_jobs();

  // A signal and a job queued before the clean-up, run after it.
  notify();
  // At this point one alert job waits in the main queue, one helper job is held by the test, and
  // the constructor's refresh still waits in the background queue. All three run after the core is
  // gone and must find nothing.
  m.clean_up();
  notify();
  rig.main.run();
  for (auto& job : helper_jobs) job();
  rig.background.run();
  // Still the one from before the clean-up: neither the job queued earlier nor the later signal
  // reached the core.
  EXPECT_EQ(rig.core.alerts_processed.load(), 1);
  EXPECT_EQ(rig.core.calls.count("update row helper 2.1"), 0);
  EXPECT_FALSE(rig.core.used_after_destroy.load());
}

TEST(SessionManager, CleanUpWaitsForSnapshotsAndHelperJobsOnOtherThreads) {
  // Real threads: the snapshot on a pool, the helper job on a thread of its
  // own, the alert signal from a third; the core must not go while any of
  // them is inside it.
  manager_rig rig;
  // Declared between the rig and the manager, so it is destroyed after the manager and before the
  // rig that its jobs read.
  thread_pool pool(2);
  auto services = rig.services();
  // Only the background queue becomes real; main-thread jobs still wait for the test.
  services.post_background = [&pool](std::function<void()> fn) { pool.post(std::move(fn)); };
  {
    std::lock_guard lock(rig.core.mutex);
    // A long list makes each copy in torrent_list take longer, so clean_up is likelier to overlap
    // with one.
    for (int i = 0; i < 200; ++i)
      rig.core.list.push_back(
          status("t" + std::to_string(i), lt::torrent_status::downloading, false, false));
  }
  session_manager m(services);
  m.start([](std::string const&) {});
  std::function<void()> notify;
  {
    std::lock_guard lock(rig.core.mutex);
    notify = rig.core.alert_notify;
  }
  for (int i = 0; i < 50; ++i) m.update_torrent_infos();
  for (int i = 0; i < 50; ++i) m.new_helper_version_notification("", std::to_string(i));
  // Taken before clean_up, since made points to a core that clean_up destroys.
  auto helper_jobs = rig.made->take_network_jobs();
  // Holds the network thread back until just before clean_up, so that its jobs and signals run at
  // the same time as the shutdown.
  std::atomic<bool> go{false};
  std::thread network([&] {
    while (!go.load()) std::this_thread::yield();
    for (auto& job : helper_jobs) job();
    // Leaves up to a thousand alert jobs in the main queue, beside those from refreshes. That can
    // exceed the default limit of run(), so the last run passes a higher one.
    for (int i = 0; i < 1000; ++i) notify();
  });
  go = true;
  m.clean_up();
  // Both joins come before the checks, so no job is still running when the flag is read.
  network.join();
  pool.join();
  // Raised if a job enters after the core was destroyed, or if the core was destroyed with a job
  // still inside, so it covers both ways to lose the race.
  EXPECT_FALSE(rig.core.used_after_destroy.load());
  EXPECT_EQ(rig.core.calls.count("core destroyed"), 1);
  // Alert jobs posted after the clean-up find no core.
  rig.main.run(100000);
  EXPECT_FALSE(rig.core.used_after_destroy.load());
}

TEST(SessionManager, FilesAndVersionsGoToTheCore) {
  manager_rig rig;
  session_manager m(rig.services());
  m.start([](std::string const&) {});
  // The file address becomes a plain path with %20 decoded to a space; the magnet link and the web
  // address go through unchanged.
  m.add_files({"file:///tmp/a%20b.torrent", "magnet:?xt=urn:btih:00", "http://x/y.torrent"});
  // Only the version is used: the row is "client" and the title does not appear in it.
  m.new_version_notification("title", "1.6.0");
  m.send_su_ping("", "1.5.0.1");
  m.send_hu_ping("helper_update", "x.ok");
  auto const calls = rig.core.calls.calls();
  EXPECT_EQ(rig.core.calls.count("add /tmp/a b.torrent"), 1);
  // The count above proves that the first entry exists, so its index is not -1. Each comparison
  // then also proves that the later entry is there.
  EXPECT_LT(rig.core.calls.index("add /tmp/a b.torrent"),
            rig.core.calls.index("add magnet:?xt=urn:btih:00"));
  EXPECT_LT(rig.core.calls.index("add magnet:?xt=urn:btih:00"),
            rig.core.calls.index("add http://x/y.torrent"));
  EXPECT_EQ(rig.core.calls.count("update row client 1.6.0"), 1);
  // Compared as text, so the keys stand in sorted order. The empty first argument appears as
  // from_version.
  EXPECT_EQ(rig.reports.count(
                "event update "
                "{\"action\":\"linux_package.ok\",\"from_version\":\"\",\"to_version\":\"1.5.0.1\","
                "\"upgrade_mode\":\"linux_package\"}"),
            1);
  EXPECT_EQ(rig.reports.count("event helper_update {\"action\":\"x.ok\"}"), 1);
  // The core's log outlives the core, so the count at the end can show that the late magnet link
  // was not added.
  m.clean_up();
  // Without a core these do nothing.
  m.add_file("magnet:?xt=urn:btih:11");
  m.launch_ui();
  m.start_wallet();
  EXPECT_FALSE(m.ui_running());
  EXPECT_EQ(rig.core.calls.count("add magnet:?xt=urn:btih:11"), 0);
}

}  // namespace
}  // namespace velmora::test
