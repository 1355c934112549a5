// "getfiles", "setprio", "getprops", "getpeers" and "opentorrent-folder"
// called on the web-UI handler over an engine that downloads from a
// loopback seeder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>

#include "core/paths/paths.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/webui_actions.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends web-UI queries through a handler and compares the JSON answers with the state of the
// engine behind it. The fixture forwards to one webui_actions object, which owns the query entry
// point, the history and the alert pumping, so a test can change the engine through a torrent
// handle and read the effect through call(). Engine changes arrive later, which is why tests poll
// with pump_until or wait_for_status before they check a value. Queries run with full permissions
// unless a test passes guest(). Where data sits decides the scenario: torrents made in content_
// have to be downloaded, those made in the downloads folder are already complete.
class detail_actions_test : public sandbox_test {
 protected:
  nlohmann::json call(std::string const& query,
                      permissions_interface const& perms = full_permissions::instance()) {
    return actions_.call(query, perms);
  }
  static permissions_interface const& guest() { return read_only_permissions::instance(); }
  bool pump_until(std::function<bool()> const& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return actions_.pump_until(pred, timeout);
  }
  lt::torrent_handle add(made_torrent const& t) { return actions_.add(t); }
  std::string hash(made_torrent const& t) { return "&hash=" + t.key_hex(); }

  webui_actions actions_;
  // As a fixture member it outlives a seeder declared in a test body, so the files stay in place
  // while they are being served.
  temp_dir content_;  // the seeders' data
};

TEST_F(detail_actions_test, without_a_torrent_the_members_are_null) {
  for (auto const* action : {"getfiles", "getprops", "getpeers"}) {
    auto const reply = call(std::string("action=") + action);
    // Wrapping the literal in std::string compares the text; two char pointers would compare
    // addresses.
    std::string const member = action == std::string("getfiles")   ? "files"
                               : action == std::string("getprops") ? "props"
                                                                   : "peers";
    // This has to come first: operator[] on a non-const JSON object inserts a null for a missing
    // key, so the null check alone would pass without the member.
    ASSERT_TRUE(reply.contains(member)) << action;
    EXPECT_TRUE(reply[member].is_null()) << action;
    EXPECT_TRUE(
        call(std::string("action=") + action + "&hash=" + std::string(40, 'a'))[member].is_null());
  }
}

TEST_F(detail_actions_test, files_priorities_props_and_peers_of_a_download) {
  seeder s;
  torrent_spec spec;
  spec.name = "swarm";
  auto const t = make_torrent(content_.path(), spec);
  s.add(t);
  auto const th = add(t);
  // Slow enough that the connection is still there while we look at it.
  th.set_download_limit(8 * 1024);
  th.set_upload_limit(3000);
  th.replace_trackers({});
  std::vector<lt::announce_entry> trackers;
  // Two trackers share tier 0 and the third is in tier 1, so the properties text must show one
  // tier break, between b and c.
  for (auto [url, tier] : {std::pair{"http://127.0.0.1:1/a", 0},
                           {"http://127.0.0.1:1/b", 0},
                           {"http://127.0.0.1:1/c", 1}}) {
    lt::announce_entry e(url);
    e.tier = static_cast<std::uint8_t>(tier);
    trackers.push_back(e);
  }
  th.replace_trackers(trackers);
  // Connecting comes after the limits are set, otherwise the small torrent could finish before the
  // peer list is read.
  s.connect(th);

  // The peer list shows the seeder's endpoint, over an outgoing TCP
  // connection.
  nlohmann::json peer;
  // The answer is a pair: the torrent's key, then an array of peer rows. Any other shape means
  // polling again. The row is copied out because the reply ends with the lambda.
  ASSERT_TRUE(pump_until(
      [&] {
        auto const reply = call("action=getpeers" + hash(t));
        if (!reply["peers"].is_array() || reply["peers"].size() != 2 ||
            !reply["peers"][1].is_array())
          return false;
        EXPECT_EQ(reply["peers"][0], t.key_hex());
        peer = reply["peers"][1][0];
        return true;
      },
      15s));
  // Columns up to 21 are read below, so a shorter row must end the test here.
  ASSERT_EQ(peer.size(), 22u) << peer;
  EXPECT_EQ(peer[0], "--");
  EXPECT_EQ(peer[1], "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(peer[2], "");
  EXPECT_EQ(peer[4], s.port());
  std::string const flags = peer[6];
  EXPECT_EQ(flags.find('I'), std::string::npos) << flags;  // we connected out
  // uTP shows in its own column and as "P".
  EXPECT_EQ(peer[3] == 1, flags.find('P') != std::string::npos) << flags;
  // The space divides the choking letters from the connection letters and is there even when one
  // side is empty.
  EXPECT_NE(flags.find(' '), std::string::npos) << flags;
  EXPECT_GE(peer[7].get<int>(), 0);
  EXPECT_LE(peer[7].get<int>(), 1000);
  for (int i : {16, 17, 18, 21}) EXPECT_EQ(peer[i], 0) << i;

  // Properties: the trackers with the tier break, the limits, no DHT.
  auto const props = call("action=getprops" + hash(t))["props"];
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["hash"], t.key_hex());
  // The doubled backslashes are intended: the text carries a literal \r\n, four characters, after
  // each tracker and once more where the tier changes.
  EXPECT_EQ(props[0]["trackers"],
            "http://127.0.0.1:1/a\\r\\nhttp://127.0.0.1:1/b\\r\\n\\r\\nhttp://127.0.0.1:1/c\\r\\n");
  EXPECT_EQ(props[0]["ulrate"], 3000);
  EXPECT_EQ(props[0]["dlrate"], 8192);
  EXPECT_EQ(props[0]["superseed"], false);
  EXPECT_EQ(props[0]["dht"], 0);  // the DHT is off on loopback
  EXPECT_EQ(props[0]["pex"], 1);
  for (auto const* zero : {"seed_override", "seed_ratio", "ulslots", "seed_num"})
    EXPECT_EQ(props[0][zero], 0) << zero;

  // Files: one row per file in index order, default priority 4 shown as 2.
  auto files = call("action=getfiles" + hash(t))["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], t.key_hex());
  auto const& fs_ = t.ti->files();
  ASSERT_EQ(files[1].size(), static_cast<std::size_t>(fs_.num_files()));
  for (lt::file_index_t i : fs_.file_range()) {
    auto const& row = files[1][static_cast<std::size_t>(static_cast<int>(i))];
    ASSERT_EQ(row.size(), 7u) << row;
    EXPECT_EQ(row[0], std::string(fs_.file_name(i)));
    EXPECT_EQ(row[1], fs_.file_size(i));
    EXPECT_EQ(row[3], 2);
    // With an empty save path, file_path gives the path inside the torrent.
    EXPECT_EQ(row[4], fs_.file_path(i, ""));
    std::int64_t const first = fs_.file_offset(i) / t.ti->piece_length();
    EXPECT_EQ(row[5], first);
    // This is the distance between two piece indexes, not a count of pieces. With pieces of 16384,
    // a file at offset 20000 of size 20000 starts in piece 1 and ends at 40000 / 16384 = 2, giving
    // 1. A file that lies inside one piece gives 0.
    EXPECT_EQ(row[6], (fs_.file_offset(i) + fs_.file_size(i)) / t.ti->piece_length() - first);
  }

  // setprio: 3 becomes engine priority 6 (shown 3 again); 1 becomes 2; a
  // malformed index and one past the last file are ignored; a read-only
  // account changes nothing.
  call("action=setprio&p=3&f=0&f=3" + hash(t));
  // The engine applies priorities asynchronously. Waiting here also keeps this change from landing
  // after the next one, which sets file 3 again.
  ASSERT_TRUE(pump_until(
      [&] { return th.file_priority(lt::file_index_t(0)) == lt::download_priority_t(6); }, 5s));
  call("action=setprio&p=1&f=3&f=1x&f=5" + hash(t));
  ASSERT_TRUE(pump_until(
      [&] { return th.file_priority(lt::file_index_t(3)) == lt::download_priority_t(2); }, 5s));
  call("action=setprio&p=0&f=0", guest());
  call("action=setprio&p=0&f=0" + hash(t), guest());
  call("action=setprio&p=&f=0" + hash(t));
  // The predicate never holds, so this pumps for the full 300 ms and gives a wrongly accepted
  // change time to reach the engine.
  pump_until([] { return false; }, 300ms);
  auto const engine = th.get_file_priorities();
  // File 0 keeps the 6 from p=3, while file 3 went to 6 and then to 2. File 1 still has the
  // default 4, which shows that "1x" was not read as 1.
  std::vector<lt::download_priority_t> const expected = {
      lt::download_priority_t(6), lt::download_priority_t(4), lt::download_priority_t(4),
      lt::download_priority_t(2), lt::download_priority_t(4)};
  EXPECT_EQ(engine, expected);
  files = call("action=getfiles" + hash(t), guest())["files"];
  ASSERT_EQ(files.size(), 2u);
  std::vector<int> shown;
  for (auto const& row : files[1]) shown.push_back(row[3]);
  EXPECT_EQ(shown, (std::vector<int>{3, 2, 2, 1, 2}));

  // Finished: the downloaded bytes are exact.
  th.set_download_limit(0);
  // Seeding needs every file wanted. Had one of the p=0 calls taken effect, the torrent would stop
  // at finished and this wait would time out.
  ASSERT_TRUE(wait_for_status(
      th, [](lt::torrent_status const& st) { return st.is_seeding; }, 30s));
  ASSERT_TRUE(pump_until([&] {
    auto const f = call("action=getfiles" + hash(t))["files"];
    if (f.size() != 2) return false;
    for (auto const& row : f[1])
      if (row[2] != row[1]) return false;
    return true;
  }));
}

TEST_F(detail_actions_test, a_magnet_without_metadata_has_props_but_no_files_or_peers) {
  torrent_spec spec;
  spec.name = "nometa";
  auto const t = make_torrent(content_.path(), spec);
  // No seeder is started in this test, so the metadata has no source and the torrent stays without
  // a file list.
  actions_.webui().add_url(t.magnet(), 43);
  ASSERT_TRUE(
      pump_until([&] { return actions_.history().get_torrent_status(t.key()).handle.is_valid(); }));
  auto const reply = call("action=getprops" + hash(t));
  ASSERT_EQ(reply["props"].size(), 1u);
  EXPECT_TRUE(reply["props"][0]["hash"] == t.key_hex() || reply["props"][0]["hash"] == "");
  EXPECT_TRUE(call("action=getfiles" + hash(t))["files"].is_null());
  EXPECT_TRUE(call("action=getpeers" + hash(t))["peers"].is_null());
}

TEST_F(detail_actions_test, opens_exactly_the_torrents_folder) {
  std::mutex m;
  std::vector<std::vector<std::string>> launched;
  // The lambda refers to locals of this test, so it must not run after the body ends; the launcher
  // set further down captures nothing.
  actions_.webui().set_process_launcher([&](std::vector<std::string> const& argv) {
    std::lock_guard lock(m);
    launched.push_back(argv);
    return true;
  });
  auto const folder = fs::path(downloads_folder_path());
  struct row {
    std::string name;
    bool single;
    std::string expected;  // the URI's tail below the downloads folder
  };
  // A multi-file torrent opens its own folder, and its awkward name must stay one argument: space
  // becomes %20, the quote %22 and the semicolon %3b. A single file has no folder, so the
  // downloads folder itself opens and the tail is empty.
  row const rows[] = {
      {"-rf a\"b;c d", false, "/-rf%20a%22b%3bc%20d"},
      {"single.bin", true, ""},
  };
  std::uint32_t seed = 500;
  for (auto const& r : rows) {
    torrent_spec spec;
    spec.name = r.name;
    spec.seed = ++seed;
    if (r.single) spec.files = {{"", 20000}};
    auto const t = make_torrent(folder, spec);
    add(t);
    {
      // The lock is confined to this block because the launcher takes the same non-recursive
      // mutex; holding it across call() could deadlock.
      std::lock_guard lock(m);
      launched.clear();
    }
    auto const reply = call("action=opentorrent-folder" + hash(t), guest());
    EXPECT_FALSE(reply.contains("message")) << r.name;
    std::lock_guard lock(m);
    // There is no wait here: the launcher must have run by the time call() returns.
    ASSERT_EQ(launched.size(), 1u) << r.name;
    EXPECT_EQ(launched[0], (std::vector<std::string>{
                               "xdg-open", "file://" + fs::absolute(folder).string() + r.expected}))
        << r.name;
  }

  // A folder that is gone is not handed to the opener.
  torrent_spec spec;
  spec.name = "gone";
  spec.seed = 900;
  // The data is made outside the downloads folder, so the folder removed below is the engine's own
  // and not the source files.
  auto const t = make_torrent(content_.path(), spec);
  auto const th = add(t);
  // The files are checked (which creates the folder) before the torrent
  // is paused: a check still to come would make it again after the removal.
  ASSERT_TRUE(wait_for_status(th, [](lt::torrent_status const& st) {
    return st.state == lt::torrent_status::downloading ||
           st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
  })) << "the new torrent's files checked";
  // Auto-management goes first, or the engine could resume the torrent after the pause.
  th.unset_flags(lt::torrent_flags::auto_managed);
  th.pause();
  ASSERT_TRUE(wait_for_status(th, [](lt::torrent_status const& st) {
    return bool(st.flags & lt::torrent_flags::paused);
  })) << "the torrent paused";
  fs::remove_all(folder / "gone");
  {
    std::lock_guard lock(m);
    launched.clear();
  }
  // Nothing opens, and the answer says which folder and why.
  auto const gone = call("action=opentorrent-folder" + hash(t));
  EXPECT_EQ(gone.value("message", ""),
            "Cannot open " + (folder / "gone").string() + " (not a folder yet)");
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(launched.empty());
  }

  // An opener that cannot start is reported the same way.
  actions_.webui().set_process_launcher([](std::vector<std::string> const&) { return false; });
  // Made in the downloads folder, so the folder exists and only the launcher's false can cause the
  // refusal.
  auto const first = make_torrent(folder, [] {
    torrent_spec s;
    s.name = "unopened";
    s.seed = 901;
    return s;
  }());
  add(first);
  auto const refused = call("action=opentorrent-folder" + hash(first));
  EXPECT_EQ(refused.value("message", ""), "Cannot open " + (folder / "unopened").string() +
                                              " (no file manager could be started)");
}

}  // namespace
}  // namespace velmora::test
