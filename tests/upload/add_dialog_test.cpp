// The add dialog: an upload waits in the temporary folder in upload mode,
// listed apart, until the web UI commits it to a folder or discards it.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/paths/paths.hpp"
#include "tests/support/core_api_fixture.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Follows an upload through a running core while the add dialog is left at its default, from
// waiting to committed or discarded. A test builds a torrent, sends it with upload_pending, then
// acts on it by key through the HTTP API. The outcome is read from two sides: the engine's handle
// gives folder and flags, and the list replies show a waiting torrent under "torrentpd" and a
// committed one under "torrents". Both sides change some time after a request returns, so the
// tests poll with pump_until or list_until before they read state. SetUp has to start the core
// before any of this works.
class add_dialog_test : public core_api_test {
 protected:
  void SetUp() override { start_core(); }

  // Only load_one's yes or no counts here; the loaded bytes and the error code are dropped.
  bool has_row(made_torrent const& t) {
    std::vector<char> data;
    lt::error_code ec;
    return core().resume().load_one(t.key(), data, ec);
  }

  // Uploads t with the dialog on (the default) and waits until it is listed
  // as waiting; its handle.
  lt::torrent_handle upload_pending(made_torrent const& t) {
    // A function that returns a value cannot use the ASSERT macros, so a failure here does not
    // stop the test. Callers check the returned handle themselves.
    EXPECT_EQ(api().upload(t.torrent_file).status(), 200);
    auto const th = wait_added(t);
    auto const listed = list_until(
        [&](nlohmann::json const& r) { return !row_of(r, "torrentpd", t.key_hex()).is_null(); });
    EXPECT_FALSE(row_of(listed, "torrentpd", t.key_hex()).is_null());
    return th;
  }
};

TEST_F(add_dialog_test, an_upload_waits_in_the_temporary_folder_listed_apart) {
  auto const t = make_binary_torrent();
  auto const th = upload_pending(t);
  ASSERT_TRUE(th.is_valid());
  auto const st = th.status();
  // Upload mode keeps libtorrent from requesting pieces, so the torrent can run unpaused without
  // fetching anything. With auto_managed off, the session's queue leaves it alone too.
  EXPECT_EQ(st.save_path, temp_folder_path());
  EXPECT_TRUE(st.flags & lt::torrent_flags::upload_mode);
  EXPECT_FALSE(st.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(st.flags & lt::torrent_flags::auto_managed);

  auto const reply = list(0);
  auto const row = row_of(reply, "torrentpd", t.key_hex());
  // A null row has size 0 and stops here. Indexing a const json value past its end is undefined,
  // so the size must be settled before row[1] is read.
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[1], t.spec.name);
  EXPECT_TRUE(row_of(reply, "torrents", t.key_hex()).is_null());
  // The predicate never holds, so this pumps for the full half second. Absence cannot be waited
  // for; a late resume row or notification gets that time to turn up.
  h.pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(has_row(t));
  EXPECT_TRUE(h.platform.notifications().empty());
  EXPECT_EQ(core().store().get_string("last_time_torrent_added", "none"), "none");
}

TEST_F(add_dialog_test, commit_moves_checks_and_starts_or_pauses_by_the_start_value) {
  // No argument, "false" and "0" leave the torrent paused; the other listed values start it, even
  // "no" and the empty string.
  struct row {
    char const* start;  // nullptr: no "start" argument
    bool starts;
  };
  row const rows[] = {{nullptr, false}, {"false", false}, {"0", false},
                      {"no", true},     {"1", true},      {"", true}};
  std::uint32_t seed = 10;
  for (auto const& r : rows) {
    torrent_spec spec;
    spec.name = std::string("commit-") + (r.start ? r.start : "none");
    // The six torrents share one core, so each needs its own info-hash: the seeds run 20, 30 and
    // so on to 70, and the names differ as well.
    spec.seed = seed += 10;
    auto const t = make_binary_torrent(spec);
    auto const th = upload_pending(t);
    ASSERT_TRUE(th.is_valid());

    temp_dir target;
    std::string query = "action=commit-torrent&hash=" + t.key_hex() + "&save_path=" + target.str();
    // An empty value still sends "&start=", which starts the torrent, while leaving the argument
    // out pauses it.
    if (r.start) query += std::string("&start=") + r.start;
    auto const reply = api().call(query);
    EXPECT_FALSE(reply.contains("messages") && !reply["messages"].is_null()) << reply;

    ASSERT_TRUE(pump_until([&] { return th.status().save_path == target.str(); })) << spec.name;
    // The history drops the waiting mark once the storage moved; the
    // resume store keeps it from then on.
    auto const listed = list_until(
        [&](nlohmann::json const& l) { return !row_of(l, "torrents", t.key_hex()).is_null(); });
    EXPECT_FALSE(row_of(listed, "torrents", t.key_hex()).is_null()) << spec.name;
    EXPECT_TRUE(row_of(listed, "torrentpd", t.key_hex()).is_null()) << spec.name;
    EXPECT_TRUE(pump_until([&] { return has_row(t); })) << spec.name;

    auto const st = th.status();
    EXPECT_FALSE(st.flags & lt::torrent_flags::upload_mode) << spec.name;
    // The flag type converts to bool only explicitly, hence the casts. For "no", starts is true:
    // paused must be clear and auto_managed set.
    EXPECT_EQ(static_cast<bool>(st.flags & lt::torrent_flags::paused), !r.starts) << spec.name;
    EXPECT_EQ(static_cast<bool>(st.flags & lt::torrent_flags::auto_managed), r.starts) << spec.name;
  }
}

TEST_F(add_dialog_test, a_committed_torrent_downloads_into_the_chosen_folder) {
  auto const t = make_binary_torrent();
  seeder s;
  s.add(t);
  auto const th = upload_pending(t);
  temp_dir target;
  api().call("action=commit-torrent&hash=" + t.key_hex() + "&save_path=" + target.str() +
             "&start=1");
  ASSERT_TRUE(pump_until([&] { return th.status().save_path == target.str(); }));
  // The seeder is connected only after save_path has changed, so the data arrives with the chosen
  // folder in place.
  s.connect(th);
  ASSERT_TRUE(pump_until([&] { return th.status().is_seeding; }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(target.path() / t.spec.name / t.spec.files[0].path));
}

TEST_F(add_dialog_test, commit_without_a_usable_folder_reports_code_2_and_touches_nothing) {
  auto const t = make_binary_torrent();
  auto const th = upload_pending(t);
  temp_dir scratch;
  write_text(scratch.path() / "a-file", "x");
  // Four unusable folders: no argument, an empty one, a path that does not exist and a path that
  // names a plain file.
  std::string const queries[] = {
      "action=commit-torrent&hash=" + t.key_hex(),
      "action=commit-torrent&hash=" + t.key_hex() + "&save_path=",
      "action=commit-torrent&hash=" + t.key_hex() + "&save_path=" + scratch.str() + "/missing",
      "action=commit-torrent&hash=" + t.key_hex() + "&save_path=" + scratch.str() + "/a-file",
  };
  for (auto const& q : queries) {
    // The list of the same request appends nothing to the action's message.
    auto const reply = api().call(q + "&list=1");
    EXPECT_EQ(reply["messages"], nlohmann::json::parse(R"([{"code":2}])")) << q;
  }
  // Gives a move that was started in spite of the error time to show in the status.
  h.pump_until([] { return false; }, std::chrono::milliseconds(500));
  auto const st = th.status();
  EXPECT_EQ(st.save_path, temp_folder_path());
  EXPECT_TRUE(st.flags & lt::torrent_flags::upload_mode);
  EXPECT_FALSE(row_of(list(0), "torrentpd", t.key_hex()).is_null());
}

TEST_F(add_dialog_test, discard_removes_the_waiting_torrent_but_not_its_files) {
  auto const t = make_binary_torrent();
  // The torrent's data already lies in the temporary folder.
  fs::copy(fs::path(t.save_path) / t.spec.name, fs::path(temp_folder_path()) / t.spec.name,
           fs::copy_options::recursive);
  auto const th = upload_pending(t);
  // Taken while the torrent is still waiting, so the later list(cid) has to report its removal as
  // a change since then.
  std::int32_t const cid = list(0)["torrentc"];
  api().call("action=discard-torrent&hash=" + t.key_hex());
  ASSERT_TRUE(pump_until([&] { return !find(t).is_valid(); }));

  auto const after = list_until([&](nlohmann::json const&) { return true; });
  EXPECT_TRUE(row_of(after, "torrentpd", t.key_hex()).is_null());
  auto const incremental = list(cid);
  EXPECT_EQ(incremental["torrentm"], nlohmann::json::array({t.key_hex()}));
  h.pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(has_row(t));
  // The paths come from the torrent's own file list and are looked up where the copy above put the
  // data.
  for (int i = 0; i < t.ti->num_files(); ++i) {
    auto const p = fs::path(temp_folder_path()) / t.ti->files().file_path(lt::file_index_t(i));
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  // Only the removal was notified; no add.
  for (auto const& n : h.platform.notifications()) EXPECT_EQ(n.code, 10) << n.title;
}

}  // namespace
}  // namespace velmora::test
