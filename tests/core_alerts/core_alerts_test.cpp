// What the core does with engine alerts, on a real core with a loopback
// seeder: notifications of finished, removed and deleted torrents, the
// completion report, and torrents that are gone before their alert is
// handled.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/base/version.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/recording_analytics.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real core against a seeder in the same process and judges it by the notifications and
// analytics events it leaves behind. A typical test makes a torrent, uploads it through the web
// API, waits for its handle, connects the seeder and then pumps the core until a notification with
// a given code turns up. To show that nothing happens, a test pumps for a fixed time and counts
// again. The last tests hook into the dispatcher and hand an alert to the core a second time,
// after its torrent has left the engine.
class core_alerts_test : public core_api_test {
 protected:
  void SetUp() override {
    start_core();
    core().settings().set_int("gui.show_add_torrent_dialog", 0);
  }

  // Returns copies in the order they were recorded, so a result kept by a test does not grow when
  // later notifications arrive; call it again for a fresh count.
  std::vector<recording_platform::notification> with_code(int code) {
    std::vector<recording_platform::notification> out;
    for (auto const& n : h.platform.notifications())
      if (n.code == code) out.push_back(n);
    return out;
  }

  // A torrent of size bytes in one file, pieces of 64 KiB, seeded by s.
  made_torrent seeded(seeder& s, std::string const& name, std::int64_t size) {
    torrent_spec spec;
    spec.name = name;
    spec.files = {{"", size}};
    spec.piece_size = 64 * 1024;
    auto t = make_torrent(content_.path(), spec);
    s.add(t);
    return t;
  }

  lt::torrent_handle upload_and_connect(seeder& s, made_torrent const& t) {
    // EXPECT rather than ASSERT, since a gtest ASSERT may only be used in a function that returns
    // void.
    EXPECT_EQ(api().upload(t.torrent_file).status(), 200);
    auto const th = wait_added(t);
    // Connecting needs the handle, so it has to follow wait_added.
    s.connect(th);
    return th;
  }

  static void limit_upload(seeder& s, int bytes_per_second) {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::upload_rate_limit, bytes_per_second);
    s.session().apply_settings(p);
  }
};

TEST_F(core_alerts_test, a_finished_download_notifies_and_reports) {
  recording_analytics analytics;
  // Both values are stored before the upload, so they are in place when the report is built:
  // bucket 3 is below 5, hence "utkn" 1 further down.
  core().store().put_int("wallet_bucket", 3);
  core().store().put_int("/wallet/sample_percent", 5);
  seeder s;
  auto const t = seeded(s, "ready", 3 * 1048576 + 12345);
  auto const th = upload_and_connect(s, t);
  ASSERT_TRUE(pump_until([&] { return !with_code(2).empty(); }, 60s));
  auto const n = with_code(2);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].level, 2);
  EXPECT_EQ(n[0].title, "Torrent Ready to Play");
  EXPECT_EQ(n[0].message, "ready");
  EXPECT_EQ(n[0].subject, t.key_hex());

  // Read without pumping any further, so the report has to exist by the time the notification has
  // been seen.
  auto const reports = analytics.named("helper_completed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].flags, 65);
  auto const& body = reports[0].body;
  EXPECT_EQ(body["action"], analytics_version_tag() + ".web_session.helper_completed.v8." +
                                std::to_string(version::build_number));
  EXPECT_EQ(body["sz"], 3);
  EXPECT_EQ(body["utkn"], 1);
  EXPECT_EQ(body["sw_tk"], false);
  EXPECT_EQ(body["hsr"], 0);
  // Equality is allowed, as both are whole seconds and a local download can finish within the one
  // in which it was added.
  EXPECT_EQ(body["done"].get<std::int64_t>() >= body["add"].get<std::int64_t>(), true);
  EXPECT_GT(body["add"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(body["s_conn_100pct"].get<int>() + body["l_conn_100pct"].get<int>() >= 0, true);
  // Only the type is checked: a fast local download can leave any of these at 0.
  for (char const* k : {"ttfb", "tt_1pct", "tt_5pct", "tt_20pct", "dt"})
    EXPECT_TRUE(body[k].is_number_integer()) << k;
  // One full 64 KiB piece is already about 2 % of this torrent, so the 1 % and 20 % marks may well
  // fall in the same second.
  EXPECT_LE(body["tt_1pct"].get<std::int64_t>(), body["tt_20pct"].get<std::int64_t>());
  // Only the one transition counts: the torrent seeds on without another.
  h.pump_until([] { return false; }, 500ms);
  EXPECT_EQ(with_code(2).size(), 1u);
  EXPECT_TRUE(th.status().is_seeding);
}

// Unlike the test above, no recording_analytics is made here, so the notification must not depend
// on a report being taken.
TEST_F(core_alerts_test, ready_to_play_without_an_analytics_reporter) {
  seeder s;
  auto const t = seeded(s, "no-reporter", 200000);
  upload_and_connect(s, t);
  EXPECT_TRUE(pump_until([&] { return !with_code(2).empty(); }, 60s));
}

TEST_F(core_alerts_test, a_download_finished_by_dropping_every_file_is_not_ready_to_play) {
  recording_analytics analytics;
  seeder s;
  // At 128 KiB/s the 4 MiB would take about 32 seconds, which leaves time to drop the file in the
  // middle of the download.
  limit_upload(s, 128 * 1024);
  auto const t = seeded(s, "dropped", 4 * 1048576);
  auto const th = upload_and_connect(s, t);
  // Some data must have arrived first, so that this is a download cut short and not one that never
  // began.
  ASSERT_TRUE(pump_until([&] { return th.status().total_wanted_done > 0; }, 30s));
  // With its only file unwanted, the torrent has nothing left to fetch and the engine moves it to
  // finished, the same state that a real completion reaches.
  th.prioritize_files(std::vector<lt::download_priority_t>(1, lt::dont_download));
  ASSERT_TRUE(pump_until([&] { return th.status().state == lt::torrent_status::finished; }));
  h.pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(with_code(2).empty());
  EXPECT_TRUE(analytics.named("helper_completed").empty());
}

TEST_F(core_alerts_test, a_torrent_that_is_complete_when_added_is_not_ready_to_play) {
  torrent_spec spec;
  spec.name = "complete";
  // The content is made right in the downloads folder, so the engine's check finds it all there
  // and the torrent seeds without fetching a piece.
  auto const t = make_torrent(downloads_folder_path(), spec);
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  auto const th = wait_added(t);
  ASSERT_TRUE(pump_until([&] { return th.status().is_seeding; }));
  h.pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(with_code(2).empty());
  EXPECT_EQ(with_code(1).size(), 1u);  // "Torrent Added"
}

TEST_F(core_alerts_test, torrents_re_added_at_start_are_not_announced) {
  torrent_spec spec;
  spec.name = "again";
  auto const t = make_torrent(downloads_folder_path(), spec);
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  ASSERT_TRUE(pump_until([&] { return !with_code(1).empty(); }));
  // The restart can only bring the torrent back from saved resume data, so wait until that can be
  // loaded.
  ASSERT_TRUE(pump_until([&] {
    std::vector<char> d;
    lt::error_code ec;
    return core().resume().load_one(t.key(), d, ec);
  }));
  // A marker put in after the first add and before the restart: if the re-added torrent were
  // treated as new, it would be overwritten.
  core().store().put_string("last_time_torrent_added", "stamp");
  restart_core();
  ASSERT_TRUE(wait_added(t).is_valid());
  h.pump_until([] { return false; }, 500ms);
  // The one notification is from the first add; the recorder belongs to the harness and keeps it
  // across the restart.
  EXPECT_EQ(with_code(1).size(), 1u);
  EXPECT_EQ(core().store().get_string("last_time_torrent_added", ""), "stamp");
}

TEST_F(core_alerts_test, a_failed_deletion_is_notified_as_a_failure) {
  core().settings().set_int("start_paused", 1);
  torrent_spec spec;
  spec.name = "undeletable";
  spec.files = {{"", 50000}};
  // Made outside the downloads folder, so the path where the download would go is free for the
  // folder put there below.
  auto const t = make_torrent(content_.path(), spec);
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  ASSERT_TRUE(wait_added(t).is_valid());
  // The engine having the torrent is not enough: the core's own history must also give a valid
  // handle for this key.
  ASSERT_TRUE(
      pump_until([&] { return core().history().get_torrent_status(t.key()).handle.is_valid(); }));
  // Where the torrent's single file belongs lies a folder that is not empty.
  auto const where = fs::path(downloads_folder_path()) / "undeletable";
  fs::create_directories(where);
  // This file keeps the folder from being empty, so removing the path as if it were the torrent's
  // file fails. It must also survive, which shows that the deletion does not empty folders.
  write_text(where / "keep.txt", "mine");
  api().call("action=removedata&hash=" + t.key_hex());
  ASSERT_TRUE(pump_until([&] { return !with_code(12).empty(); }));
  auto const n = with_code(12);
  EXPECT_EQ(n[0].level, 0);
  EXPECT_EQ(n[0].title, "Torrent Files Delete Failed");
  EXPECT_EQ(n[0].message, "undeletable");
  EXPECT_TRUE(fs::exists(where / "keep.txt"));
  // Removing the torrent and deleting its files are announced separately: the removal succeeds
  // once, while the deletion gives code 12 and no code 11.
  ASSERT_EQ(with_code(10).size(), 1u);
  EXPECT_EQ(with_code(10)[0].title, "Torrent Removed");
  EXPECT_TRUE(with_code(11).empty());
}

// Runs on_alert for each alert of the types as the dispatcher hands it
// out, after the core has had it.
class alert_hook : public velmora::alert_observer {
 public:
  std::function<void(lt::alert const*)> on_alert;
  void handle_alert(lt::alert const* a) override {
    if (on_alert) on_alert(a);
  }
};

TEST_F(core_alerts_test, an_alert_of_a_torrent_already_gone_changes_nothing) {
  recording_analytics analytics;
  seeder s;
  // At 256 KiB/s the 2 MiB would take about 8 seconds, so the first finished piece comes well
  // before the end.
  limit_upload(s, 256 * 1024);
  auto const t = seeded(s, "gone", 2 * 1048576);
  auto const th = upload_and_connect(s, t);

  // The first finished piece is handed to the core again once the torrent
  // has left the engine: its status can no longer be asked.
  alert_hook hook;
  bool replayed = false;
  std::size_t notes_added = 0;
  hook.on_alert = [&](lt::alert const* a) {
    if (replayed) return;
    // Set before the rest, so that further piece alerts still in the queue do not start a second
    // replay.
    replayed = true;
    core().engine().remove_torrent(th);
    // Removal is asynchronous, so poll the handle for up to 500 * 10 ms = 5 seconds. The alert
    // stays usable meanwhile, because the dispatch that delivered it has not returned.
    for (int i = 0; i < 500 && th.is_valid(); ++i) std::this_thread::sleep_for(10ms);
    // Counted after the removal, so the difference covers the replayed alert alone.
    auto const before = h.platform.notifications().size();
    EXPECT_NO_THROW(core().handle_alert(a));
    notes_added = h.platform.notifications().size() - before;
  };
  core().dispatcher().subscribe(&hook, {lt::piece_finished_alert::alert_type});
  ASSERT_TRUE(pump_until([&] { return replayed; }, 30s));
  // The dispatcher holds a plain pointer to this local hook, so it has to be taken out before the
  // test ends.
  core().dispatcher().unsubscribe(&hook);
  EXPECT_FALSE(th.is_valid());
  EXPECT_EQ(notes_added, 0u);

  // The core goes on: its next torrent is announced and finishes as usual.
  auto const next = seeded(s, "after", 100000);
  upload_and_connect(s, next);
  EXPECT_TRUE(pump_until(
      [&] {
        for (auto const& n : with_code(2))
          if (n.message == "after") return true;
        return false;
      },
      60s));
}

TEST_F(core_alerts_test, a_finished_state_of_a_torrent_already_gone_changes_nothing) {
  recording_analytics analytics;
  seeder s;
  auto const t = seeded(s, "gone-finished", 300000);
  alert_hook hook;
  std::size_t notes_added = 0, reports_added = 0;
  bool replayed = false;
  hook.on_alert = [&](lt::alert const* a) {
    // The cast holds because the hook is subscribed to this one alert type.
    auto const* sc = static_cast<lt::state_changed_alert const*>(a);
    // Earlier state changes, such as to downloading, pass by without using up the single replay.
    if (replayed || sc->state != lt::torrent_status::finished) return;
    replayed = true;
    // The core has handled it already (it subscribed first): a notice.
    EXPECT_FALSE(with_code(2).empty());
    core().engine().remove_torrent(sc->handle);
    for (int i = 0; i < 500 && sc->handle.is_valid(); ++i) std::this_thread::sleep_for(10ms);
    auto const notes = h.platform.notifications().size();
    auto const reports = analytics.events().size();
    EXPECT_NO_THROW(core().handle_alert(a));
    notes_added = h.platform.notifications().size() - notes;
    reports_added = analytics.events().size() - reports;
  };
  // Subscribed before the upload, so that no state change of this short download is missed.
  core().dispatcher().subscribe(&hook, {lt::state_changed_alert::alert_type});
  upload_and_connect(s, t);
  ASSERT_TRUE(pump_until([&] { return replayed; }, 60s));
  core().dispatcher().unsubscribe(&hook);
  EXPECT_EQ(notes_added, 0u);
  EXPECT_EQ(reports_added, 0u);
}

}  // namespace
}  // namespace velmora::test
