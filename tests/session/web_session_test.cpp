/*
 * Runs the whole core in a sandbox folder and checks what it stores, which permissions its files
 * get and what a later run finds there. The usual pattern is to create a core through the harness,
 * change something, destroy it, and create another on the same folder. Passing false to create
 * leaves the core built but not started. Conditions that depend on torrents are awaited with
 * pump_until.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <libtorrent/alert_types.hpp>

#include "core/engine/add_tags.hpp"
#include "core/paths/paths.hpp"
#include "app/session/uid.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

// Returns the permission bits, or 0 if stat fails, so a missing file also fails a comparison with
// 0600 or 0700.
unsigned mode_of(std::string const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class web_session_test : public sandbox_test {
 protected:
  // As a member of the derived class, the harness is destroyed before the sandbox base.
  core_harness h;
};

TEST_F(web_session_test, fresh_folder_builds_starts_and_keeps_private_files) {
  auto& core = h.create(false);
  EXPECT_EQ(core.settings().get_str("save_path", ""), downloads_folder_path());
  std::string uid = core.store().get_string("/uid", "");
  // The id is 16 bytes written as 32 hex digits.
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(core.store().get_string("/store/uuid", ""), "");

  ASSERT_TRUE(core.start());
  // The uuid appears at start, not at construction. The harness platform hands out predictable
  // values, and this is its first.
  EXPECT_EQ(core.store().get_string("/store/uuid", ""), "00000000000000000000000000000001");
  EXPECT_TRUE(core.is_server_running());
  h.destroy();

  EXPECT_EQ(mode_of(app_support_folder_path()), 0700u);
  for (auto name : {"settings.dat", "store.dat", "resume.dat", ".ses_state"})
    EXPECT_EQ(mode_of(data_file_path(name)), 0600u) << name;

  // The next run keeps the id and the uuid.
  auto& again = h.create();
  EXPECT_EQ(again.store().get_string("/uid", ""), uid);
  // The platform object lives through both runs, so a count of 1 shows that the second run reused
  // the stored uuid.
  EXPECT_EQ(h.platform.uuids_generated(), 1);
}

TEST_F(web_session_test, stop_is_idempotent_and_start_after_stop_fails) {
  auto& core = h.create();
  core.stop();
  EXPECT_TRUE(core.stopped());
  core.stop();
  // A stopped core cannot be started again; a further run needs a new one from the harness.
  EXPECT_FALSE(core.start());
  EXPECT_FALSE(core.is_server_running());
}

TEST_F(web_session_test, bad_stored_uids_are_replaced) {
  // Each value just misses the valid form: one digit short, one digit long, and the right length
  // with a character that is not hex.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    {
      // The first core plants the bad id and saves it on the way out; the second meets it while
      // being built.
      auto& core = h.create(false);
      core.store().put_string("/uid", bad);
      h.destroy();
    }
    auto& core = h.create(false);
    std::string now = core.store().get_string("/uid", "");
    std::array<std::uint8_t, 16> id{};
    EXPECT_TRUE(parse_uid(now, id)) << bad;
    EXPECT_NE(now, bad);
    EXPECT_EQ(uid_to_hex(core.get_uid()), now);
    h.destroy();
  }
}

// The fine bucket splits each coarse one into a hundred: 37 gives 37 * 100 plus 0 to 99, so 3700
// to 3799. The fine percentage counts hundredths of a percent, so the out-of-range 20000 is reset
// to 100, which is 1 percent. A bucket of 3700 or more lies outside that sample, hence
// send_analytics is false.
TEST_F(web_session_test, analytics_bucket_follows_the_coarse_bucket_and_repairs_percent) {
  {
    auto& core = h.create(false);
    core.store().put_int("analytics_bucket", 37);
    core.store().put_int("analytics_bucket_fine", -1);
    core.store().put_int("/ga/sample_percent_fine", 20000);
    core.analytics_bucket(false);
    auto fine = core.store().get_int("analytics_bucket_fine", -1);
    EXPECT_GE(fine, 3700);
    EXPECT_LE(fine, 3799);
    EXPECT_EQ(core.store().get_int("/ga/sample_percent_fine", -1), 100);
    EXPECT_EQ(core.store().get_string("/store/ga/sample_percent", ""), "1");
    EXPECT_EQ(core.store().get_string("/store/send_analytics", ""), "false");
    EXPECT_FALSE(core.send_analytics);
    EXPECT_EQ(core.get_ga_sample_percent(), 1);
    // Forcing puts this installation in the sample for good.
    core.analytics_bucket(true);
    EXPECT_TRUE(core.send_analytics);
    EXPECT_EQ(core.store().get_string("/store/send_analytics", ""), "true");
  }
}

TEST_F(web_session_test, settings_callbacks_reach_the_platform_even_for_unchanged_values) {
  auto& core = h.create(false);
  core.settings().set_int("autostart", 1);
  core.settings().set_int("autostart", 1);
  core.settings().set_int("autostart", 0);
  // The second true comes from storing 1 over 1: the callback does not compare old and new values.
  EXPECT_EQ(h.platform.autostart_calls(), (std::vector<bool>{true, true, false}));
}

TEST_F(web_session_test, local_api_user_is_created_once_and_saved) {
  auto& core = h.create(false);
  auto [user, password] = core.get_local_api_user("");
  EXPECT_FALSE(user.empty());
  EXPECT_TRUE(std::filesystem::exists(users_file_path()));
  EXPECT_EQ(mode_of(users_file_path()), 0600u);
  // A second call has to find the existing user, and so does a new core on the same folder below.
  EXPECT_EQ(core.get_local_api_user("").first, user);
  h.destroy();
  auto& again = h.create(false);
  EXPECT_EQ(again.get_local_api_user("").first, user);
}

// Download from a loopback seeder, restart in the same folder: the torrent is
// back from "resume.dat", complete, without a recheck or any traffic.
TEST_F(web_session_test, persistence_round_trip) {
  // The seeder's data lives in its own folder, so the download folder starts without it.
  temp_dir seed_dir;
  auto t = make_torrent(seed_dir.path(), {});
  seeder s;
  s.add(t);

  auto& core = h.create();
  core.settings().set_str("custom", "kept");
  core.store().put_string("/store/custom", "kept too");
  auto p = t.params_in(downloads_folder_path());
  p.userdata = make_client_data(tag_normal_add);
  lt::error_code ec;
  lt::torrent_handle th = core.engine().add_torrent(std::move(p), ec);
  ASSERT_FALSE(ec);
  s.connect(th);
  ASSERT_TRUE(h.pump_until([&] { return th.status().is_seeding; }, std::chrono::seconds(30)));
  h.destroy();

  auto& again = h.create();
  ASSERT_TRUE(h.pump_until([&] {
    auto list = again.engine().get_torrents();
    return list.size() == 1 && list[0].status().state == lt::torrent_status::seeding;
  }));
  auto st = again.engine().get_torrents()[0].status();
  // This counter starts at zero in each session, so 0 while seeding means that the data came from
  // disk.
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_EQ(again.settings().get_str("custom", ""), "kept");
  EXPECT_EQ(again.store().get_string("/store/custom", ""), "kept too");

  // Removed stays removed. The watcher subscribes after the resume store, so
  // once it has seen the removal the store has too.
  struct removal_watch : velmora::alert_observer {
    // Any alert may set the flag, because the subscription below names a single type.
    bool seen = false;
    void handle_alert(lt::alert const*) override { seen = true; }
  } watch;
  again.dispatcher().subscribe(&watch, {lt::torrent_removed_alert::alert_type});
  again.engine().remove_torrent(again.engine().get_torrents()[0]);
  ASSERT_TRUE(h.pump_until([&] { return watch.seen; }));
  // The dispatcher was given the address of a local object, so it is unsubscribed before that
  // object goes away.
  again.dispatcher().unsubscribe(&watch);
  h.destroy();
  auto& third = h.create();
  // The condition is never true, so this pumps for the full 500 ms and gives a wrongly kept
  // torrent time to reappear.
  h.pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(third.engine().get_torrents().empty()) << read_text(current_config().log_file);
}

TEST_F(web_session_test, stop_with_many_torrents_saves_every_resume_row) {
  temp_dir seed_dir;
  std::vector<lt::sha1_hash> keys;
  {
    auto& core = h.create();
    for (std::uint32_t i = 0; i < 50; ++i) {
      torrent_spec spec;
      spec.name = "t" + std::to_string(i);
      spec.files = {{"", 20000}};
      // Name and seed differ per torrent, so the fifty do not collapse into duplicates.
      spec.seed = i + 1;
      auto t = make_torrent(seed_dir.sub("s" + std::to_string(i), true), spec);
      auto p = t.params();  // complete data: checking then seeding
      p.userdata = make_client_data(tag_normal_add);
      // The add returns before the torrent exists, which is why the wait below checks the count
      // too.
      core.engine().async_add_torrent(std::move(p));
      keys.push_back(t.key());
    }
    ASSERT_TRUE(h.pump_until(
        [&] {
          auto list = core.engine().get_torrents();
          // Without this check an empty list would pass the loop below and end the wait at once.
          if (list.size() != 50) return false;
          for (auto& th : list)
            if (!th.status().is_seeding) return false;
          return true;
        },
        std::chrono::seconds(60)));
    h.destroy();  // stop asks for resume data of all 50
  }
  auto& again = h.create();
  // The count is awaited first, since the seeding loop that follows would also accept an empty
  // list.
  ASSERT_TRUE(h.pump_until([&] { return again.engine().get_torrents().size() == 50; }));
  ASSERT_TRUE(h.pump_until(
      [&] {
        for (auto& th : again.engine().get_torrents())
          if (!th.status().is_seeding) return false;
        return true;
      },
      std::chrono::seconds(60)));
}

}  // namespace
}  // namespace velmora::test
