// The auto-load folder: what is added, what is deleted or kept, the
// settings that drive it, and a folder that holds traps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <libtorrent/torrent_status.hpp>

#include "core/paths/paths.hpp"
#include "core/settings/save_settings.hpp"
#include "tests/autoload/autoload_fixture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::autoload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_bytes(fs::path const& p, std::string const& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST_F(autoload_test, adds_exact_torrent_files_and_deletes_them_after_the_add) {
  made_torrent const x = torrent(1);
  made_torrent const y = torrent(2);
  drop(x, folder_, "x.torrent");
  drop(y, folder_, "y.TORRENT");  // another letter case is not ours
  write_bytes(folder_ / "notes.txt", "hello");
  settings_.set_str("autoload_dir", folder_.string());
  settings_.set_int("autoload_interval", 1);

  velmora::auto_load w(*session_, &settings_);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_until([&] { return in_session(x); }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder_ / "x.torrent"); }));
  ASSERT_TRUE(wait_scans(w, 2));
  EXPECT_FALSE(in_session(y));
  EXPECT_TRUE(fs::exists(folder_ / "y.TORRENT"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  // Where the torrent downloads is the save path of the settings.
  EXPECT_EQ(session_->find_torrent(x.key()).status(lt::torrent_handle::query_save_path).save_path,
            sandbox().sub("saved"));
  EXPECT_EQ(w.stats().added, 1u);
  EXPECT_EQ(w.stats().removed, 1u);
}

TEST_F(autoload_test, a_torrent_already_in_the_session_counts_as_added) {
  made_torrent const x = torrent(1);
  session_->add_torrent(x.params_in(sandbox().sub("elsewhere", true)));
  drop(x, folder_, "x.torrent");
  velmora::auto_load w(*session_, &settings_);
  w.set_auto_load_dir(folder_.string());
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder_ / "x.torrent"); }));
  EXPECT_EQ(w.stats().failed, 0u);
}

TEST_F(autoload_test, a_corrupt_file_stays_and_is_retried_while_the_watcher_goes_on) {
  write_bytes(folder_ / "bad.torrent", "d4:infod6:lengthi-1eee");
  settings_.set_str("autoload_dir", folder_.string());
  settings_.set_int("autoload_interval", 1);
  velmora::auto_load w(*session_, &settings_);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_scans(w, 3));
  EXPECT_TRUE(fs::exists(folder_ / "bad.torrent"));
  EXPECT_GE(w.stats().failed, 2u);  // tried at every scan

  made_torrent const z = torrent(3);
  drop(z, folder_, "z.torrent");
  EXPECT_TRUE(wait_until([&] { return in_session(z); }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder_ / "z.torrent"); }));
  EXPECT_TRUE(fs::exists(folder_ / "bad.torrent"));
}

TEST_F(autoload_test, keep_mode_adds_each_file_once_per_run) {
  made_torrent const x = torrent(1);
  drop(x, folder_, "x.torrent");
  settings_.set_str("autoload_dir", folder_.string());
  settings_.set_int("autoload_interval", 1);
  settings_.set_int("autoload_remove", 0);
  int const remove_writes = settings_.writes("autoload_remove");

  velmora::auto_load w(*session_, &settings_);
  ASSERT_TRUE(w.start());
  EXPECT_FALSE(w.remove_files());
  EXPECT_EQ(settings_.writes("autoload_remove"), remove_writes + 1);  // written back
  EXPECT_EQ(settings_.get_int("autoload_remove", -1), 0);
  ASSERT_TRUE(wait_until([&] { return in_session(x); }));

  // Removed from the session, the torrent does not come back while the
  // file stays.
  session_->remove_torrent(session_->find_torrent(x.key()));
  ASSERT_TRUE(wait_until([&] { return !in_session(x); }));
  ASSERT_TRUE(wait_scans(w, 2));
  EXPECT_FALSE(in_session(x));
  EXPECT_TRUE(fs::exists(folder_ / "x.torrent"));
  EXPECT_EQ(w.stats().added, 1u);
}

TEST_F(autoload_test, links_and_special_files_are_not_followed) {
  fs::path const outside = sandbox().sub("outside", true);
  made_torrent const secret = torrent(4);
  drop(secret, outside, "secret.torrent");
  fs::create_symlink(outside / "secret.torrent", folder_ / "link.torrent");
  fs::create_directory_symlink(outside, folder_ / "dirlink.torrent");
  fs::create_directory(folder_ / "folder.torrent");
  ASSERT_EQ(::mkfifo((folder_ / "pipe.torrent").c_str(), 0600), 0);
  {
    // Larger than any ".torrent" read.
    int const fd = ::open((folder_ / "huge.torrent").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 11 * 1024 * 1024), 0);
    ::close(fd);
  }
  made_torrent const plain = torrent(5);
  drop(plain, folder_, "plain.torrent");

  velmora::auto_load w(*session_, &settings_);
  w.set_auto_load_dir(folder_.string());
  ASSERT_TRUE(w.start());
  // The pipe never blocks the scan: the plain file in the same folder is added.
  ASSERT_TRUE(wait_until([&] { return in_session(plain); }));
  ASSERT_TRUE(wait_until([&] { return w.stats().scans >= 1; }));
  EXPECT_FALSE(in_session(secret));
  for (char const* name :
       {"link.torrent", "dirlink.torrent", "folder.torrent", "pipe.torrent", "huge.torrent"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder_ / name))) << name;
  EXPECT_TRUE(fs::exists(outside / "secret.torrent"));
  EXPECT_FALSE(fs::exists(folder_ / "plain.torrent"));
}

// A watcher on the test's clock that scans only when stepped.
struct driven_watcher {
  driven_watcher(lt::session& ses, velmora::save_settings_interface* settings) : w(ses, settings) {
    w.set_clock([this] { return now.load(); });
    w.set_manual_steps(true);
  }
  // Moves the clock on by `by`, then lets the watcher take one turn.
  [[nodiscard]] bool step(std::chrono::milliseconds by) {
    now = now.load() + by;
    return w.step();
  }

  std::atomic<velmora::auto_load::clock::time_point> now{
      velmora::auto_load::clock::time_point(24h)};
  velmora::auto_load w;
};

TEST_F(autoload_test, the_interval_and_the_folder_setters) {
  settings_.set_str("autoload_dir", folder_.string());
  settings_.set_int("autoload_interval", 1);
  driven_watcher d(*session_, &settings_);
  auto& w = d.w;
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(d.step(0ms));  // a stored folder is scanned at once
  EXPECT_EQ(w.stats().scans, 1u);
  ASSERT_TRUE(d.step(999ms));
  EXPECT_EQ(w.stats().scans, 1u) << "scanned before the interval";
  ASSERT_TRUE(d.step(1ms));
  EXPECT_EQ(w.stats().scans, 2u);

  // 0 ends the scans and is stored.
  w.set_auto_load_interval(0);
  EXPECT_EQ(settings_.get_int("autoload_interval", -1), 0);
  int const interval_writes = settings_.writes("autoload_interval");
  // The same value again changes nothing, not even the stored one.
  w.set_auto_load_interval(0);
  EXPECT_EQ(settings_.writes("autoload_interval"), interval_writes);

  // A folder set while scanning is off is stored, not scanned.
  fs::path const other = sandbox().sub("other", true);
  made_torrent const x = torrent(1);
  drop(x, other, "x.torrent");
  w.set_auto_load_dir(other.string());
  EXPECT_EQ(settings_.get_str("autoload_dir", ""), other.string());
  EXPECT_EQ(w.auto_load_dir(), other.string());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.step(2h));
  EXPECT_EQ(w.stats().scans, 2u);
  EXPECT_FALSE(in_session(x));

  // A new interval resumes scanning, that interval from now.
  w.set_auto_load_interval(1);
  EXPECT_EQ(settings_.get_int("autoload_interval", -1), 1);
  ASSERT_TRUE(d.step(0ms));
  EXPECT_FALSE(in_session(x));
  ASSERT_TRUE(d.step(1s));
  EXPECT_TRUE(in_session(x));

  // A new folder is scanned at once, long before the next interval.
  w.set_auto_load_interval(3600);
  fs::path const third = sandbox().sub("third", true);
  made_torrent const y = torrent(2);
  drop(y, third, "y.torrent");
  w.set_auto_load_dir(third.string());
  ASSERT_TRUE(d.step(0ms));
  EXPECT_TRUE(in_session(y));
  EXPECT_EQ(w.stats().scans, 4u);
  w.stop();
  EXPECT_FALSE(w.step()) << "stopped";
}

TEST_F(autoload_test, a_stored_interval_of_zero_means_no_scan_at_all) {
  made_torrent const x = torrent(1);
  drop(x, folder_, "x.torrent");
  settings_.set_str("autoload_dir", folder_.string());
  settings_.set_int("autoload_interval", 0);
  driven_watcher d(*session_, &settings_);
  auto& w = d.w;
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.auto_load_interval(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.step(2h));
  EXPECT_EQ(w.stats().scans, 0u);
  EXPECT_FALSE(in_session(x));
  EXPECT_TRUE(fs::exists(folder_ / "x.torrent"));
}

TEST_F(autoload_test, the_default_folder_lies_in_the_data_folder) {
  // Without a settings store: folder "./autoload" in the data folder, first
  // scan a second after the start, torrents to the downloads folder, which
  // is made when it is missing (a fresh account).
  fs::remove_all(downloads_folder_path());
  fs::path const data_folder = app_support_folder_path();
  made_torrent const x = torrent(1);
  drop(x, data_folder / "autoload", "x.torrent");
  velmora::auto_load w(*session_, nullptr);
  EXPECT_EQ(w.auto_load_dir(), "./autoload");
  EXPECT_EQ(w.resolved_dir(), (data_folder / "autoload").string());
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_until([&] { return in_session(x); }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data_folder / "autoload" / "x.torrent"); }));
  EXPECT_EQ(session_->find_torrent(x.key()).status(lt::torrent_handle::query_save_path).save_path,
            downloads_folder_path());
  EXPECT_TRUE(fs::is_directory(downloads_folder_path()));
}

TEST_F(autoload_test, the_save_path_is_read_at_each_scan) {
  velmora::auto_load w(*session_, &settings_);
  ASSERT_TRUE(w.start());
  std::string const later = sandbox().sub("later", true);
  settings_.set_str("save_path", later);
  made_torrent const x = torrent(1);
  drop(x, app_support_folder_path() + "/drop", "x.torrent");
  w.set_auto_load_dir("drop");  // relative: in the data folder
  ASSERT_TRUE(wait_until([&] { return in_session(x); }));
  EXPECT_EQ(session_->find_torrent(x.key()).status(lt::torrent_handle::query_save_path).save_path,
            later);
}

TEST_F(autoload_test, saved_settings_are_honoured_after_a_restart) {
  std::string const file = sandbox().sub("settings.dat");
  made_torrent const x = torrent(1);
  drop(x, folder_, "x.torrent");
  {
    velmora::save_settings stored(*session_, file);
    velmora::auto_load w(*session_, &stored);
    w.set_auto_load_interval(0);  // not scanning while the test sets up
    w.set_auto_load_dir(folder_.string());
    w.set_auto_load_interval(7);
    stored.set_int("autoload_remove", 0);
    std::error_code ec;
    stored.save(ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_FALSE(in_session(x));

  velmora::save_settings stored(*session_, file);
  std::error_code ec;
  stored.load(ec);
  ASSERT_FALSE(ec) << ec.message();
  velmora::auto_load w(*session_, &stored);
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.auto_load_dir(), folder_.string());
  EXPECT_EQ(w.auto_load_interval(), 7);
  EXPECT_FALSE(w.remove_files());
  // The stored folder is scanned at once, in keep mode.
  ASSERT_TRUE(wait_until([&] { return in_session(x); }));
  ASSERT_TRUE(wait_until([&] { return w.stats().scans >= 1; }));
  EXPECT_TRUE(fs::exists(folder_ / "x.torrent"));
}

TEST_F(autoload_test, a_failed_add_keeps_the_file) {
  made_torrent const x = torrent(1);
  drop(x, folder_, "x.torrent");
  auto gone = make_loopback_session();
  velmora::auto_load w(*gone, &settings_);
  gone.reset();  // every add now fails: the engine is gone
  w.set_auto_load_dir(folder_.string());
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(wait_until([&] { return w.stats().scans >= 1; }));
  EXPECT_GE(w.stats().failed, 1u);
  EXPECT_EQ(w.stats().added, 0u);
  EXPECT_TRUE(fs::exists(folder_ / "x.torrent"));
}

TEST_F(autoload_test, stop_in_every_state) {
  {
    // Never started: stop (twice) and the destructor have nothing to join.
    velmora::auto_load w(*session_, &settings_);
    w.stop();
    w.stop();
    EXPECT_FALSE(w.start());  // stopped for good
  }
  {
    velmora::auto_load w(*session_, &settings_);
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.start());
    // Waiting an hour for its next scan, the thread still ends at once.
    w.set_auto_load_interval(3600);
    auto stopped = std::async(std::launch::async, [&] { w.stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  }
  {
    // Idle with scanning off.
    settings_.set_int("autoload_interval", 0);
    velmora::auto_load w(*session_, &settings_);
    ASSERT_TRUE(w.start());
    auto stopped = std::async(std::launch::async, [&] { w.stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  }
  // Destroyed while running.
  velmora::auto_load w(*session_, &settings_);
  ASSERT_TRUE(w.start());
}

}  // namespace
}  // namespace velmora::test::autoload
