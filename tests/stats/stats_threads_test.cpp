// The core's statistics object bound as the core binds it: the statistics
// thread asks the real resume store whether the stored torrents are back.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/paths/paths.hpp"
#include "core/resume/save_resume.hpp"
#include "core/settings/save_settings.hpp"
#include "app/stats/stats_threads.hpp"
#include "core/store/general_store.hpp"
#include "tests/stats/stats_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Runs the statistics thread against the real resume store, settings and session to show that it
// calculates nothing until the stored torrents are back. The members build on one another: the
// session comes first, then the alert dispatcher, and last the resume store that uses both. The
// test starts the thread, sees it keep waiting, loads the resume store, and then waits for the
// record that a successful calculation sends.
class stats_threads_test : public sandbox_test {
 protected:
  stats_threads_test()
      : ready_(std::filesystem::create_directories(cfg().data_folder)),
        ses_(make_loopback_session()),
        dispatcher_(*ses_),
        settings_(*ses_, settings_file_path()),
        store_(nullptr, store_log_.logger(), store_file_path()),
        resume_(*ses_, resume_log_.logger(), resume_file_path(), dispatcher_) {}

  // Stands first so that its initializer creates the data folder before the stores are
  // constructed. The value itself isn't checked; it is false when the folder already exists.
  bool ready_;
  log_capture store_log_{"general-store"};
  log_capture resume_log_{"save-resume"};
  log_capture stats_log_{"stats-gen"};
  log_capture wallet_log_{"wallet_launcher"};
  log_capture playback_log_{"torrent_file_playback"};
  std::unique_ptr<lt::session> ses_;
  alert_dispatcher dispatcher_;
  libtorrent::save_settings settings_;
  general_store store_;
  libtorrent::save_resume resume_;
};

TEST_F(stats_threads_test, the_statistics_thread_waits_for_the_resume_store) {
  recording_reporter reporter;
  scoped_reporter installed(&reporter);
  auto calc = std::make_shared<tevra_stats_calculator>(settings_, 44046453u);
  calc->set_reset_version(38273024u);
  // A local declared after the reporter and the calculator, so it is destroyed before them and
  // before the fixture's stores.
  stats_threads threads(stats_threads_config{
      .sources = {.loading_status = [this](int& s, int& p) { resume_.loading_status(s, p); },
                  .torrents =
                      [this] {
                        std::vector<lt::torrent_status> out;
                        for (auto const& h : ses_->get_torrents()) out.push_back(h.status());
                        return out;
                      }},
      .calculator = calc,
      .wallet = {.engine = *ses_,
                 .settings = settings_,
                 .store = store_,
                 .update_platform = nullptr,
                 .log_level = 4,
                 .on_alert = {},
                 .log = wallet_log_.logger()},
      .stats_log = stats_log_.logger(),
      .playback_log = playback_log_.logger(),
      .timing = {.check_interval = std::chrono::milliseconds(5)}});
  threads.start_statistics();
  // Nothing is pending and the thread still waits: it goes by the loading state, not by a pending
  // count of zero.
  ASSERT_TRUE(wait_until([&] { return stats_log_.count_containing("debug Loading 0") >= 3; }));
  // The key is still missing, so no snapshot has been stored.
  EXPECT_EQ(settings_.get_str("prev_stats_timestamp", "<none>"), "<none>");

  // An empty resume store is back at once.
  lt::add_torrent_params defaults;
  defaults.save_path = cfg().downloads_folder;
  resume_.load_all(defaults);
  // This record follows a successful calculation, so the settings can be read afterwards.
  ASSERT_TRUE(wait_until([&] { return reporter.count("torrent_seeding") == 1; }));
  EXPECT_NE(settings_.get_str("prev_stats_timestamp", "<none>"), "not-a-date-time");
  // The settings held no reset version, so the first calculation reset the totals and stored the
  // version given to the calculator.
  EXPECT_EQ(settings_.get_int("reset_version", 0), 44046453);

  nlohmann::json exported;
  calc->export_stats(exported);
  // The test sets no score function on calc, so the one behind "v5" was supplied by the statistics
  // object.
  EXPECT_EQ(exported["cursalgid"], "v5");

  threads.stop_statistics();
  EXPECT_EQ(threads.statistics().state(), statistics_thread::ended);
}

}  // namespace
}  // namespace velmora::test
