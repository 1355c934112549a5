// The incremental list protocol over the real HTTP API of a real core: the
// full first list, the cache id, removals, waiting torrents, and cache ids
// the core cannot answer incrementally.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/session.hpp>

#include "core/paths/paths.hpp"
#include "core/resume/save_resume.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "tests/support/core_api_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class list_protocol_test : public core_api_test {
 protected:
  void SetUp() override {
    start_core();
    core().settings().set_int("gui.show_add_torrent_dialog", 0);
    core().settings().set_int("start_paused", 1);
  }

  made_torrent add_quiet(std::string const& name) {
    torrent_spec spec;
    spec.name = name;
    spec.seed = ++seed_;
    auto t = make_torrent(content_.path(), spec);
    EXPECT_EQ(api().upload(t.torrent_file).status(), 200);
    EXPECT_TRUE(wait_added(t).is_valid());
    // Actions select torrents through the history: wait until it knows it.
    EXPECT_TRUE(
        pump_until([&] { return core().history().get_torrent_status(t.key()).handle.is_valid(); }));
    return t;
  }

  // Lists from cid until lists report nothing changed across several of
  // the engine's state updates; the cache id.
  std::int32_t settle(std::int32_t cid) {
    int quiet_in_a_row = 0;
    for (int i = 0; i < 100; ++i) {
      h.pump_until([] { return false; }, 500ms);
      auto const r = list(cid);
      bool const quiet = r.contains("torrentp") && r["torrentp"].empty() && r["torrentm"].empty() &&
                         r["torrentpd"].empty();
      cid = r["torrentc"];
      quiet_in_a_row = quiet ? quiet_in_a_row + 1 : 0;
      if (quiet_in_a_row == 4) return cid;
    }
    ADD_FAILURE() << "the list never settled";
    return cid;
  }

  static std::vector<std::string> hashes(nlohmann::json const& rows) {
    std::vector<std::string> out;
    for (auto const& r : rows) out.push_back(r[0]);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::uint32_t seed_ = 500;
};

TEST_F(list_protocol_test, the_first_list_is_full) {
  auto const a = add_quiet("full-a");
  auto const b = add_quiet("full-b");
  auto const reply = list_until([&](nlohmann::json const& r) { return r["torrents"].size() == 2; });
  EXPECT_EQ(reply["build"], 10202);
  ASSERT_EQ(reply["torrents"].size(), 2u);
  std::vector<std::string> want = {a.key_hex(), b.key_hex()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes(reply["torrents"]), want);
  for (auto const& row : reply["torrents"]) {
    EXPECT_EQ(row.size(), 30u);
    EXPECT_EQ(row[29].size(), 10u);
    EXPECT_EQ(row[1].get<int>() & 8, 8);  // paused
    EXPECT_EQ(row[26], downloads_folder_path());
  }
  EXPECT_FALSE(reply.contains("torrentp"));
  EXPECT_FALSE(reply.contains("torrentm"));
  EXPECT_EQ(reply["torrentpd"], nlohmann::json::array());
  EXPECT_EQ(reply["label"], nlohmann::json::array());
  EXPECT_GE(reply["torrentc"].get<int>(), 1);
  EXPECT_TRUE(reply["messages"].is_null());
  EXPECT_TRUE(reply["stats"].is_object());
  EXPECT_TRUE(core().webui().is_ui_running());

  // A cid that is not a number, negative or absent: a full list too.
  for (std::string const q : {"list=1&cid=abc", "list=1&cid=-3", "list=1", "list=1&cid="}) {
    auto const r = api().call(q);
    EXPECT_EQ(r["torrents"].size(), 2u) << q;
    EXPECT_FALSE(r.contains("torrentm")) << q;
  }
}

TEST_F(list_protocol_test, a_current_cid_gets_only_what_changed_after_it) {
  auto const a = add_quiet("inc-a");
  auto const b = add_quiet("inc-b");
  std::int32_t cid = settle(0);

  auto const same = list(cid);
  EXPECT_EQ(same["torrentp"], nlohmann::json::array());
  EXPECT_EQ(same["torrentm"], nlohmann::json::array());
  EXPECT_EQ(same["torrentpd"], nlohmann::json::array());
  EXPECT_FALSE(same.contains("torrents"));

  // A change shows up once the engine's next state update has been applied.
  api().call("action=forcestart&hash=" + a.key_hex());
  nlohmann::json changed;
  ASSERT_TRUE(pump_until([&] {
    changed = list(cid);
    return !changed["torrentp"].empty();
  }));
  EXPECT_EQ(row_of(changed, "torrentp", b.key_hex()), nullptr);
  auto const row = row_of(changed, "torrentp", a.key_hex());
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row.size(), 30u);  // a changed torrent is sent whole
  EXPECT_GT(changed["torrentc"].get<int>(), cid);
}

TEST_F(list_protocol_test, removals_are_listed_once_and_unseen_torrents_not_at_all) {
  auto const a = add_quiet("rm-a");
  std::int32_t cid = settle(0);

  // Added and removed between two lists: in neither list.
  auto const b = add_quiet("rm-b");
  api().call("action=remove&hash=" + b.key_hex());
  ASSERT_TRUE(pump_until([&] { return !find(b).is_valid(); }));
  api().call("action=remove&hash=" + a.key_hex());
  ASSERT_TRUE(pump_until([&] { return !find(a).is_valid(); }));
  // The history has taken both removals in.
  ASSERT_TRUE(pump_until([&] {
    return !core().history().get_torrent_status(a.key()).handle.is_valid() &&
           !core().history().get_torrent_status(b.key()).handle.is_valid();
  })) << "the history never recorded the removals";

  auto const next = list(cid);
  EXPECT_EQ(next["torrentm"], nlohmann::json::array({a.key_hex()}));
  EXPECT_EQ(row_of(next, "torrentp", b.key_hex()), nullptr);
  auto const after = list(next["torrentc"]);
  EXPECT_EQ(after["torrentm"], nlohmann::json::array());
  EXPECT_TRUE(list(0)["torrents"].empty());
}

TEST_F(list_protocol_test, a_cid_from_a_previous_run_gets_the_full_list) {
  auto const a = add_quiet("restart-a");
  std::int32_t cid = settle(0);
  // Let this run's frames pass what the next run will have reached.
  for (int i = 0; i < 20 && cid < 12; ++i) {
    auto const frame = core().history().current_frame();
    api().call(std::string("action=") + (i % 2 ? "stop" : "forcestart") + "&hash=" + a.key_hex());
    // The next state update has been applied.
    EXPECT_TRUE(h.pump_until([&] { return core().history().current_frame() > frame; }, 20s))
        << "no state update reached the history";
    cid = list(cid)["torrentc"];
  }
  ASSERT_GE(cid, 12);
  restart_core();
  auto const reply = list_until([&](nlohmann::json const& r) { return r["torrents"].size() == 1; });
  ASSERT_LT(reply["torrentc"].get<int>(), cid);

  auto const stale = list(cid);
  ASSERT_TRUE(stale.contains("torrents")) << stale;
  EXPECT_EQ(hashes(stale["torrents"]), std::vector<std::string>{a.key_hex()});
  EXPECT_FALSE(stale.contains("torrentp"));
  EXPECT_FALSE(stale.contains("torrentm"));
  EXPECT_LE(stale["torrentc"].get<int>(), cid);
  // Far in the future too.
  EXPECT_TRUE(list(2000000000).contains("torrents"));
}

TEST_F(list_protocol_test, waiting_torrents_are_listed_apart_until_committed) {
  core().settings().set_int("gui.show_add_torrent_dialog", 1);
  std::int32_t const cid = settle(0);
  torrent_spec spec;
  spec.name = "pending";
  auto const t = make_torrent(content_.path(), spec);
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  ASSERT_TRUE(wait_added(t).is_valid());
  nlohmann::json r;
  ASSERT_TRUE(pump_until([&] {
    r = list(cid);
    return !r["torrentpd"].empty();
  }));
  EXPECT_EQ(r["torrentpd"][0].size(), 6u);
  EXPECT_EQ(r["torrentpd"][0][0], t.key_hex());
  EXPECT_EQ(row_of(r, "torrentp", t.key_hex()), nullptr);
  EXPECT_EQ(row_of(list(0), "torrents", t.key_hex()), nullptr);
}

TEST_F(list_protocol_test, a_torrent_stopped_for_shrunk_files_shows_the_reason) {
  core().settings().set_int("start_paused", 0);
  torrent_spec spec;
  spec.name = "shrunk";
  spec.files = {{"a.bin", 100000}, {"b.bin", 50000}};
  auto const t = make_torrent(downloads_folder_path(), spec);
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  ASSERT_TRUE(pump_until([&] {
    auto th = find(t);
    return th.is_valid() && th.status().is_seeding;
  }));
  auto const file = std::filesystem::path(downloads_folder_path()) / "shrunk" / "a.bin";
  // Saved with complete resume data, then the file shrinks while the core
  // is down.
  h.destroy();
  std::filesystem::resize_file(file, 1000);
  h.create();
  core().webui().set_stop_reasons(core().resume().aborter());
  api() = core_api(core());

  // The error shows while the torrent may still be queued for its check:
  // wait for the state it settles in (error, checked, not queued).
  auto const reply = list_until([&](nlohmann::json const& r) {
    auto const row = row_of(r, "torrents", t.key_hex());
    return !row.is_null() && (row[1].get<int>() & (16 | 8 | 64)) == (16 | 8);
  });
  auto const row = row_of(reply, "torrents", t.key_hex());
  ASSERT_FALSE(row.is_null()) << reply;
  EXPECT_EQ(row[1].get<int>() & (16 | 8 | 64), 16 | 8);
  EXPECT_EQ(row[29][2], "Error: mismatching file size");

  // Starting it is the user's answer: the reason goes.
  api().call("action=start&hash=" + t.key_hex());
  auto const started = list_until([&](nlohmann::json const& r) {
    auto const row2 = row_of(r, "torrents", t.key_hex());
    return !row2.is_null() && !(row2[1].get<int>() & 16);
  });
  EXPECT_EQ(row_of(started, "torrents", t.key_hex())[1].get<int>() & 16, 0);
}

TEST_F(list_protocol_test, without_the_list_right_nothing_is_listed) {
  add_quiet("secret");
  chosen_permissions const no_list({.list = false});
  nlohmann::json reply = nlohmann::json::object();
  core().webui().list(reply, "list=1", &no_list);
  EXPECT_EQ(reply, nlohmann::json::object());
  core().webui().list(reply, "list=1", &velmora::read_only_permissions::instance());
  EXPECT_TRUE(reply.contains("torrents"));
}

}  // namespace
}  // namespace velmora::test
