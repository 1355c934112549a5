/*
 * Plays whole runs of the program against the resume store, with real sessions on the loopback and
 * a real database file. Closing one resume_client and opening another over the same file stands
 * for a restart. Alerts reach the store when a test pumps or dispatches them, or while it waits in
 * wait_until_saved(), so a test can hold answers back, reorder them or lose them. Timed saves are
 * driven by calling on_tick() with chosen times instead of waiting. Outcomes are read from the
 * rows through a separate connection, from the captured log and from the session's handles.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/resume/missing_files_aborter.hpp"
#include "core/resume/resume_db.hpp"
#include "core/resume/run_marker.hpp"
#include "tests/resume/resume_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = velmora::save_resume::clock;

// With both flags cleared the torrent starts at once and the engine's own queueing does not pause
// it. The tag marks a normal add; under tag_dialog_add the dialog test expects no row from the
// add.
lt::add_torrent_params running(lt::add_torrent_params p) {
  p.flags &= ~lt::torrent_flags::paused;
  p.flags &= ~lt::torrent_flags::auto_managed;
  p.userdata = make_client_data(tag_normal_add);
  return p;
}

// A decoding error fails the test without ending it, so callers go on with whatever params came
// back.
lt::add_torrent_params read_params(std::vector<char> const& data) {
  lt::error_code ec;
  auto p = lt::read_resume_data({data.data(), static_cast<std::ptrdiff_t>(data.size())}, ec);
  EXPECT_FALSE(ec) << ec.message();
  return p;
}

// status() throws when the torrent behind the handle is gone. Answering false lets a polling
// predicate go on instead of aborting the test.
bool seeding(lt::torrent_handle const& h) {
  try {
    return h.status().is_seeding;
  } catch (lt::system_error const&) {
    return false;
  }
}

// Writes the bytes as an SQLite blob literal, two digits for each byte: 0x0a 0xff becomes X'0aff'.
std::string hex_literal(std::vector<char> const& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "X'";
  for (char c : data) {
    // Where char is signed, 0xff would be -1 and the shift below would give a negative index.
    auto u = static_cast<unsigned char>(c);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out + "'";
}

bool has_tracker(std::vector<std::string> const& list, std::string const& url) {
  return std::find(list.begin(), list.end(), url) != list.end();
}

// Callers pass a different name and seed for each torrent, which keeps their keys apart. The
// default of 20011 bytes is 16384 + 3627, so the data ends in a partial 16 KiB block.
torrent_spec small_spec(std::string name, std::uint32_t seed, std::int64_t size = 20011) {
  torrent_spec s;
  s.name = std::move(name);
  s.files = {{"", size}};
  s.seed = seed;
  return s;
}

// Clients opened on db() within one test share one file, so a second client finds the rows the
// first one left.
class resume_store_test : public sandbox_test {
 protected:
  std::string db() { return sandbox().sub("data", true) + "/resume.dat"; }
};

}  // namespace

// The first run seeds, saves and closes; the second must reach seeding from the row alone. Seeding
// by itself would not prove that, since a full check of the intact files ends there too, so the
// state changes are watched as well.
TEST_F(resume_store_test, added_torrent_is_stored_and_comes_back_seeding_without_recheck) {
  struct kind_case {
    torrent_kind kind;
    char const* name;
  };
  for (auto const& k :
       {kind_case{torrent_kind::v1, "v1"}, kind_case{torrent_kind::hybrid, "hybrid"}}) {
    SCOPED_TRACE(k.name);
    // A folder and a database for each kind, so that the check for exactly one row holds in the
    // second round too.
    auto const dir = sandbox().sub(k.name, true);
    torrent_spec spec;
    spec.kind = k.kind;
    auto const t = make_torrent(dir + "/files", spec);
    auto const db_path = dir + "/resume.dat";
    {
      resume_client c(db_path);
      auto h = c.add(running(t.params()));
      ASSERT_TRUE(c.pump([&] { return seeding(h); }));
      // This only sends the requests. The answers are taken in and written by wait_until_saved(),
      // so no pump is needed between the two.
      c.store->save_all();
      EXPECT_TRUE(c.store->wait_until_saved(20s));
      auto rows = read_rows(db_path);
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_EQ(rows.count(t.key_hex()), 1u);
      auto const& row = rows.at(t.key_hex());
      EXPECT_EQ(row.key_type, "text");
      EXPECT_EQ(row.resume_type, "blob");
      // A resume blob carries the save path itself, so the column stays NULL.
      EXPECT_FALSE(row.save_path.has_value());
      auto const p = read_params(row.resume);
      ASSERT_TRUE(p.ti);
      EXPECT_EQ(p.have_pieces.count(), t.ti->num_pieces());
      // The database and the journal files beside it are private.
      for (auto const* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        // SQLite may not have made the side files, or may have removed them, so a missing one is
        // passed over. The database file itself must exist and is checked again after the client
        // has closed.
        if (::stat((db_path + suffix).c_str(), &st) == 0) {
          EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    resume_client c(db_path);
    bool checked_files = false;
    // Registered before load_all(), so that a check starting right after the add is not missed.
    alert_recorder states(c.dispatcher, {lt::state_changed_alert::alert_type});
    states.on_alert = [&](lt::alert const* a) {
      auto s = static_cast<lt::state_changed_alert const*>(a)->state;
      if (s == lt::torrent_status::checking_files) checked_files = true;
    };
    lt::add_torrent_params defaults;
    // A path that differs from the stored one: the torrent must come back under its own path, not
    // under the default.
    defaults.save_path = dir + "/elsewhere";
    c.store->load_all(defaults);
    ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
    auto h = c.ses->find_torrent(t.key());
    ASSERT_TRUE(h.is_valid());
    ASSERT_TRUE(c.pump([&] { return seeding(h); }));
    EXPECT_FALSE(checked_files);
    EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, t.save_path);
    EXPECT_EQ(c.log.count_containing("torrents loaded"), 1);
  }
}

// The dangerous order is removal first, answer second: writing the answer would bring back the row
// of a torrent that is gone. The test gets this order by popping the alerts itself and dispatching
// them rearranged.
TEST_F(resume_store_test, removed_torrent_loses_its_row_and_late_resume_data_is_not_written) {
  auto const t = make_torrent(sandbox().sub("files"), {});
  resume_client c(db());
  auto h = c.add(running(t.params()));
  ASSERT_TRUE(c.pump([&] { return read_rows(db()).count(t.key_hex()) == 1; }));
  // With nothing outstanding, the request below is the only one that can produce an answer, which
  // the check for exactly one relies on.
  ASSERT_TRUE(c.pump([&] { return c.store->done(); }));

  // An answer that the engine hands out after the removal was handled.
  h.save_resume_data(lt::torrent_handle::save_info_dict);
  c.ses->remove_torrent(h);
  ASSERT_TRUE(wait_until([&] { return c.ses->get_torrents().empty(); }));
  std::vector<lt::alert*> popped;
  // Popped past the dispatcher, so the store has seen neither the removal nor the answer yet.
  c.ses->pop_alerts(&popped);
  std::vector<lt::alert*> first, last;
  for (auto* a : popped) {
    if (a->type() == lt::save_resume_data_alert::alert_type)
      last.push_back(a);
    else
      first.push_back(a);
  }
  ASSERT_EQ(last.size(), 1u);
  ASSERT_TRUE(std::any_of(first.begin(), first.end(), [](lt::alert* a) {
    return a->type() == lt::torrent_removed_alert::alert_type;
  }));
  // The pointers stay valid only until the next pop_alerts(), so they are dispatched before
  // anything pumps again.
  first.insert(first.end(), last.begin(), last.end());
  c.dispatcher.dispatch(first);

  EXPECT_EQ(read_rows(db()).count(t.key_hex()), 0u);
  EXPECT_EQ(c.log.count_containing("removing " + t.key_hex()), 1);
  // The late answer must not leave the store waiting for something either.
  EXPECT_TRUE(c.store->done());
}

// Each torrent must end up with a row that reflects its very last state, not just the state at its
// add or its finish.
TEST_F(resume_store_test, stop_with_fifty_torrents_writes_every_row) {
  constexpr int count = 50;
  std::vector<made_torrent> torrents;
  // Sizes run from 32768 bytes for i = 0 to 33601 for i = 49, so all but the first end in a
  // partial block.
  for (int i = 0; i < count; ++i)
    torrents.push_back(make_torrent(
        sandbox().sub("files"), small_spec("t" + std::to_string(i),
                                           static_cast<std::uint32_t>(i + 1), 16384 * 2 + 17 * i)));
  resume_client c(db());
  // Asynchronous adds, so that fifty torrents are in flight together instead of one after another
  // as with add().
  for (auto const& t : torrents) c.ses->async_add_torrent(running(t.params()));
  // Waiting for done() as well lets the saves caused by the adds and checks finish, so the flag
  // set below cannot slip into one of them.
  ASSERT_TRUE(c.pump([&] {
    auto all = c.ses->get_torrents();
    return all.size() == count && std::all_of(all.begin(), all.end(), seeding) && c.store->done();
  }));
  // A change after the last save, which only the stop's requests can write.
  for (auto const& h : c.ses->get_torrents()) h.set_flags(lt::torrent_flags::sequential_download);
  // This call waits for the engine, which by then has also handled the set_flags() calls queued
  // before it.
  for (auto const& h : c.ses->get_torrents()) ASSERT_TRUE(h.need_save_resume_data());

  c.store->save_all();
  EXPECT_EQ(c.store->outstanding(), count);
  EXPECT_TRUE(c.store->wait_until_saved(30s));
  auto const rows = read_rows(db());
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (auto const& t : torrents) {
    auto it = rows.find(t.key_hex());
    ASSERT_NE(it, rows.end()) << t.spec.name;
    auto const p = read_params(it->second.resume);
    EXPECT_EQ(p.have_pieces.count(), t.ti->num_pieces()) << t.spec.name;
    // The flag was set after the earlier saves, so finding it proves that this row was written by
    // the stop.
    EXPECT_TRUE(p.flags & lt::torrent_flags::sequential_download) << t.spec.name;
  }
}

// Loses the answers on purpose: wait_until_saved() must come back at its timeout, report failure
// and forget the requests, or the program could not exit.
TEST_F(resume_store_test, stop_gives_up_on_answers_that_never_come) {
  std::vector<made_torrent> torrents;
  for (int i = 0; i < 3; ++i)
    torrents.push_back(
        make_torrent(sandbox().sub("files"),
                     small_spec("g" + std::to_string(i), static_cast<std::uint32_t>(i + 500))));
  resume_client c(db());
  for (auto const& t : torrents) c.add(running(t.params()));
  ASSERT_TRUE(c.pump([&] { return c.store->done(); }));
  // Gives each torrent something unsaved, so that save_all() has a reason to ask for all three.
  for (auto const& h : c.ses->get_torrents()) h.set_flags(lt::torrent_flags::sequential_download);
  c.store->save_all();
  ASSERT_EQ(c.store->outstanding(), 3);
  // The answers are lost without a trace (not even a dropped-alerts notice).
  long lost_answers = 0;
  // The answers may arrive over several pops, so they are added up. None goes through the
  // dispatcher, and the store goes on counting three as outstanding.
  ASSERT_TRUE(wait_until([&] {
    std::vector<lt::alert*> lost;
    c.ses->pop_alerts(&lost);
    lost_answers += std::count_if(lost.begin(), lost.end(), [](lt::alert* a) {
      return a->type() == lt::save_resume_data_alert::alert_type;
    });
    return lost_answers == 3;
  }));
  EXPECT_FALSE(c.store->wait_until_saved(500ms));
  // Giving up clears the open requests, though nothing was saved.
  EXPECT_TRUE(c.store->done());
  EXPECT_EQ(c.log.count_containing("error no resume data came for 3 torrents"), 1);
}

// Here the engine does announce its loss, unlike in the test before. The store must recover from
// that notice: torrents whose add or finish it never heard of still need a row.
TEST_F(resume_store_test, dropped_alerts_do_not_stall_the_stop_or_lose_torrents) {
  constexpr int count = 50;
  std::vector<made_torrent> torrents;
  for (int i = 0; i < count; ++i)
    torrents.push_back(
        make_torrent(sandbox().sub("files"),
                     small_spec("d" + std::to_string(i), static_cast<std::uint32_t>(i + 100))));
  lt::settings_pack tiny;
  // Fifty torrents post far more than ten alerts between them, so the overflow is certain as long
  // as nobody pops.
  tiny.set_int(lt::settings_pack::alert_queue_size, 10);
  resume_client c(db(), tiny);
  // Nobody pops while the torrents are added and checked: the queue overflows.
  for (auto const& t : torrents) c.ses->async_add_torrent(running(t.params()));
  // wait_until() only polls the session and leaves the alerts where they are; pump() would empty
  // the queue and spoil the setup.
  ASSERT_TRUE(wait_until([&] {
    auto all = c.ses->get_torrents();
    return all.size() == count && std::all_of(all.begin(), all.end(), seeding);
  }));
  // A predicate that stays false turns the pump into a fixed 300 ms of alert handling.
  c.pump([] { return false; }, 300ms);
  EXPECT_GT(c.dispatcher.dropped_alerts(), 0u);
  EXPECT_GE(c.log.count_containing("engine alerts were dropped"), 1);

  c.store->save_all();
  // Bounded either way; with the lost answers asked again it completes.
  EXPECT_TRUE(c.store->wait_until_saved(5s));
  EXPECT_TRUE(c.store->done());
  c.pump([] { return false; }, 300ms);
  auto const rows = read_rows(db());
  // Checked by key, not just by number, so that the failure message names the torrent that was
  // lost.
  for (auto const& t : torrents) EXPECT_EQ(rows.count(t.key_hex()), 1u) << t.spec.name;
}

// Routine saves walk the torrents in key order, at a pace that visits each one about every 900 s.
// The walk must stay fair when torrents are added in the middle of a lap.
TEST_F(resume_store_test, routine_requests_go_round_every_torrent_across_inserts) {
  std::vector<made_torrent> torrents;
  for (int i = 0; i < 8; ++i)
    torrents.push_back(
        make_torrent(sandbox().sub("files"),
                     small_spec("r" + std::to_string(i), static_cast<std::uint32_t>(i + 200))));
  // The log gives names while the order goes by key, so the visits are translated through this
  // map.
  std::map<std::string, lt::sha1_hash> key_of_name;
  for (auto const& t : torrents) key_of_name[t.spec.name] = t.key();

  resume_client c(db());
  // The ticks below carry invented times counted from here, so hours of routine saving pass
  // without waiting.
  auto const base = clock_type::now();
  auto add = [&](made_torrent const& t) {
    auto p = t.params();  // paused: quiet
    // A paused torrent does not check, finish or download, so it causes no further saves between
    // the ticks.
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    c.add(p);
  };
  for (int i = 0; i < 4; ++i) add(torrents[static_cast<std::size_t>(i)]);
  c.pump([&] { return c.store->done(); });

  std::size_t seen_lines = 0;
  std::vector<std::string> visits;
  // lines() returns the whole log each time. The count of marker lines already taken lets each
  // call append only the new ones, in the order they were logged.
  auto collect = [&] {
    auto const lines = c.log.lines();
    std::string const marker = "saving resume data for: ";
    std::vector<std::string> all;
    for (auto const& l : lines)
      if (auto pos = l.find(marker); pos != std::string::npos) {
        auto name = l.substr(pos + marker.size());
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        all.push_back(name);
      }
    for (; seen_lines < all.size(); ++seen_lines) visits.push_back(all[seen_lines]);
  };

  // Four torrents: one request every 225 s.
  auto now = base;
  for (int i = 0; i < 2; ++i) {
    now += 225s;
    c.store->on_tick(now);
    collect();
  }
  // Two ticks, two requests: the saves that followed the adds do not log this line, or they would
  // be counted here.
  ASSERT_EQ(visits.size(), 2u);
  for (int i = 4; i < 8; ++i) add(torrents[static_cast<std::size_t>(i)]);
  c.pump([&] { return c.store->done(); });
  // Eight torrents: one request every 113 s (113 * 8 / 900 = 1).
  for (int i = 0; i < 8; ++i) {
    // A lap of 900 s over eight torrents is 112.5 s for each, so 113 is the smallest whole number
    // of seconds that earns a request; 112 * 8 = 896 would fall short.
    now += 113s;
    c.store->on_tick(now);
    collect();
  }
  ASSERT_EQ(visits.size(), 10u);
  // The first two visits belong to the time with four torrents and are left out, which leaves 10 -
  // 2 = 8.
  std::set<std::string> lap(visits.begin() + 2, visits.end());
  EXPECT_EQ(lap.size(), 8u) << "every torrent once in a lap of eight";
  // Each request goes to the next key after the previous one.
  std::set<lt::sha1_hash> keys;
  for (auto const& [name, key] : key_of_name) keys.insert(key);
  // Starting at 3 compares only visits that were both made with all eight torrents present.
  for (std::size_t i = 3; i < visits.size(); ++i) {
    auto const prev = key_of_name.at(visits[i - 1]);
    // The first key greater than the previous one, or the smallest key after the largest. With
    // keys 10, 20 and 30, 20 is followed by 30, and 30 by 10.
    auto next = keys.upper_bound(prev);
    if (next == keys.end()) next = keys.begin();
    EXPECT_EQ(key_of_name.at(visits[i]), *next) << "visit " << i;
  }
  // A gap of 2000 s asks every torrent at most once.
  now += 2000s;
  c.store->on_tick(now);
  collect();
  EXPECT_EQ(visits.size(), 18u);
  c.pump([&] { return c.store->done(); });
  // After save_all no routine requests are made any more.
  c.store->save_all();
  now += 2000s;
  c.store->on_tick(now);
  collect();
  EXPECT_EQ(visits.size(), 18u);
}

// SQLite converts text that looks like a number when the column's declared type has numeric
// affinity. A key of forty digits would lose most of them, and a later lookup by the text key
// would miss the row.
TEST_F(resume_store_test, numeric_looking_keys_and_paths_stay_text) {
  std::string const digits(40, '1');
  // A magnet link whose hash has only digits: its row keeps a text key and
  // its removal finds it.
  {
    resume_client c(db());
    auto p = lt::parse_magnet_uri("magnet:?xt=urn:btih:" + digits + "&dn=digits");
    p.save_path = sandbox().sub("dl", true);
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    auto h = c.add(p);
    // No extra pump is needed: the row is written while the add alert is handled, and add()
    // returns only after that.
    auto rows = read_rows(db());
    ASSERT_EQ(rows.count(digits), 1u);
    EXPECT_EQ(rows.at(digits).key_type, "text");
    c.ses->remove_torrent(h);
    // Each round pumps first and then reads the file, so this ends once the removal has reached
    // the store.
    ASSERT_TRUE(c.pump([&] { return read_rows(db()).empty(); }));
  }
  // TEXT affinity stores the values as given, whatever they look like.
  EXPECT_EQ(column_types(db()).at("INFOHASH"), "TEXT");
  EXPECT_EQ(column_types(db()).at("SAVE_PATH"), "TEXT");

  // A name-only row with an all-digit key and the relative path "1e5".
  std::string const digits2(40, '2');
  // The table is the one the first run made. Under numeric affinity the path 1e5 would be stored
  // as 100000.
  run_sql(db(), "INSERT INTO TORRENTS (INFOHASH, RESUME, SAVE_PATH) VALUES ('" + digits2 +
                    "', 'old name', '1e5')");
  resume_client c(db());
  c.store->load_all({});
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
  lt::sha1_hash h2;
  ASSERT_TRUE(from_hex(digits2, h2));
  auto h = c.ses->find_torrent(h2);
  ASSERT_TRUE(h.is_valid());
  auto const st = h.status(lt::torrent_handle::query_save_path | lt::torrent_handle::query_name);
  // Only the last component is compared, since the engine may put the path in absolute form.
  EXPECT_EQ(fs::path(st.save_path).filename(), "1e5");
  EXPECT_EQ(st.name, "old name");
}

// The declared type STRING has numeric affinity in SQLite, so such a table has already damaged its
// all-digit keys. Opening the store must convert the table and repair those keys without losing a
// row.
TEST_F(resume_store_test, older_file_with_numeric_columns_is_rebuilt_as_text) {
  auto const t = make_torrent(sandbox().sub("files"), {});
  // Forty digits do not fit an integer, so SQLite keeps them as a floating-point value of about
  // 3.33e39. The original key cannot be rebuilt from that, only from the info-hash inside the
  // resume data.
  std::string const mangled(40, '3');
  // The letters keep this key from being read as a number, so it survives as text even in the old
  // table.
  std::string const name_key = "abcdef0123456789abcdef0123456789abcdef01";
  run_sql(db(),
          "CREATE TABLE TORRENTS (INFOHASH STRING PRIMARY KEY NOT NULL, RESUME BLOB NOT NULL);"
          "ALTER TABLE TORRENTS ADD COLUMN SAVE_PATH STRING DEFAULT NULL;"
          "INSERT INTO TORRENTS (INFOHASH, RESUME) VALUES ('" +
              mangled + "', " + hex_literal(lt::write_resume_data_buf(t.params())) +
              ");"
              "INSERT INTO TORRENTS VALUES ('" +
              name_key + "', 'named', '/tmp/somewhere');");
  // What the old declaration did to the all-digit key.
  ASSERT_EQ(read_rows(db()).begin()->second.key_type, "real");

  resume_client c(db());
  // The conversion belongs to opening the store, so the new types are visible before anything is
  // loaded.
  EXPECT_EQ(column_types(db()).at("INFOHASH"), "TEXT");
  auto const rows = read_rows(db());
  // Both kinds of row must come through: the one with resume data and the one with just a name and
  // a path.
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows.count(t.key_hex()), 1u) << "key recovered from the resume data";
  EXPECT_EQ(rows.at(t.key_hex()).key_type, "text");
  ASSERT_EQ(rows.count(name_key), 1u);
  EXPECT_EQ(rows.at(name_key).resume_type, "text");
  EXPECT_EQ(rows.at(name_key).save_path.value_or(""), "/tmp/somewhere");

  // The rebuilt rows must also be usable, so both are loaded into the session under their proper
  // keys.
  c.store->load_all({});
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
  EXPECT_TRUE(c.ses->find_torrent(t.key()).is_valid());
  lt::sha1_hash nk;
  ASSERT_TRUE(from_hex(name_key, nk));
  EXPECT_TRUE(c.ses->find_torrent(nk).is_valid());
}

// Follows a magnet link across a restart. Before its metadata is known the row is a placeholder,
// which must bring back path and trackers; once the metadata arrives, the same row must turn into
// full resume data. The key may not change on the way, which matters for hybrid torrents with
// their two hashes.
TEST_F(resume_store_test, magnet_placeholder_keeps_trackers_and_becomes_a_resume_row) {
  std::string const tracker = "http://127.0.0.1:1/announce";
  struct kind_case {
    torrent_kind kind;
    char const* name;
    bool old_row;  // a name-only row as older versions wrote it
  };
  for (auto const& k :
       {kind_case{torrent_kind::v1, "v1", false}, kind_case{torrent_kind::hybrid, "hybrid", false},
        kind_case{torrent_kind::v1, "old", true}}) {
    SCOPED_TRACE(k.name);
    auto const dir = sandbox().sub(k.name, true);
    auto const db_path = dir + "/resume.dat";
    torrent_spec spec;
    spec.kind = k.kind;
    auto const t = make_torrent(dir + "/seed", spec);
    seeder s;
    s.add(t);
    auto const dl = dir + "/dl";

    if (k.old_row) {
      { resume_client c(db_path); }  // the table
      // This row has just a name and a path, so no tracker can come back from it; the tracker
      // check below leaves this case out.
      run_sql(db_path, "INSERT INTO TORRENTS (INFOHASH, RESUME, SAVE_PATH) VALUES ('" +
                           t.key_hex() + "', 'old name', '" + dl + "')");
    } else {
      resume_client c(db_path);
      auto p = lt::parse_magnet_uri(t.magnet());
      p.trackers.push_back(tracker);
      p.save_path = dl;
      c.add(running(p));
      auto const rows = read_rows(db_path);
      ASSERT_EQ(rows.count(t.key_hex()), 1u);
      auto const& row = rows.at(t.key_hex());
      EXPECT_EQ(row.resume_type, "blob");
      auto const stored = read_params(row.resume);
      // No seeder is connected in this run, so the row holds resume data without the torrent's
      // metadata.
      EXPECT_FALSE(stored.ti);
      EXPECT_TRUE(has_tracker(stored.trackers, tracker));
    }

    resume_client c(db_path);
    c.store->load_all({});
    ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
    auto h = c.ses->find_torrent(t.key());
    ASSERT_TRUE(h.is_valid());
    auto st = h.status(lt::torrent_handle::query_save_path);
    // Still a placeholder after the load; the metadata can come only from the seeder connected
    // below.
    EXPECT_FALSE(st.has_metadata);
    EXPECT_EQ(st.save_path, dl);
    if (!k.old_row) {
      std::vector<std::string> urls;
      for (auto const& e : h.trackers()) urls.push_back(e.url);
      EXPECT_TRUE(has_tracker(urls, tracker)) << "trackers survive the restart";
    }

    s.connect(h);
    ASSERT_TRUE(c.pump([&] {
      auto rows = read_rows(db_path);
      auto it = rows.find(t.key_hex());
      // The type is tested before decoding, because a plain name is not valid resume data and
      // read_params() would fail the test on it.
      return it != rows.end() && it->second.resume_type == "blob" &&
             read_params(it->second.resume).ti;
    }));
    auto const row = read_rows(db_path).at(t.key_hex());
    // The path has moved from the column into the blob, for the old row as well.
    EXPECT_FALSE(row.save_path.has_value());
    EXPECT_EQ(read_params(row.resume).save_path, dl);
  }
}

// A torrent added by a dialog may still be dismissed, so neither its add nor its finish may create
// a row. Moving its storage does.
TEST_F(resume_store_test, dialog_add_gets_no_row_until_its_storage_moves) {
  auto const a = make_torrent(sandbox().sub("files"), small_spec("dialog-a", 301));
  auto const b = make_torrent(sandbox().sub("files"), small_spec("dialog-b", 302));
  resume_client c(db());
  auto pa = running(a.params());
  pa.userdata = make_client_data(tag_dialog_add);
  auto pb = running(b.params());
  pb.userdata = make_client_data(tag_dialog_add);
  auto ha = c.add(pa);
  auto hb = c.add(pb);
  ASSERT_TRUE(c.pump([&] { return seeding(ha) && seeding(hb); }));
  // The absence of a row can only be shown by giving the store time to write one.
  c.pump([] { return false; }, 300ms);  // finished alerts and whatever they cause
  EXPECT_TRUE(read_rows(db()).empty());

  c.ses->remove_torrent(hb);
  ASSERT_TRUE(c.pump([&] { return c.ses->get_torrents().size() == 1; }));
  c.pump([] { return false; }, 200ms);
  // There was no row to delete, so the removal must not log one.
  EXPECT_EQ(c.log.count_containing("removing"), 0);

  ha.move_storage(sandbox().sub("moved", true));
  ASSERT_TRUE(c.pump([&] { return read_rows(db()).count(a.key_hex()) == 1; }));
}

// load_all() returns before the engine has answered. The state may change to loaded only when each
// row handed to the engine has been answered, whatever the answer is.
TEST_F(resume_store_test, loading_ends_when_every_stored_torrent_is_answered) {
  // Nothing stored: loaded at once, no "torrents loaded" line.
  {
    resume_client c(db());
    c.store->load_all({});
    // Read without pumping: with nothing to wait for, the state changes inside load_all() itself.
    EXPECT_EQ(c.loading_state(), velmora::save_resume::loaded);
    EXPECT_EQ(c.log.count_containing("torrents loaded"), 0);
  }
  std::vector<made_torrent> torrents;
  for (int i = 0; i < 3; ++i)
    torrents.push_back(
        make_torrent(sandbox().sub("files"),
                     small_spec("l" + std::to_string(i), static_cast<std::uint32_t>(i + 400))));
  {
    resume_client c(db());
    for (auto const& t : torrents) c.add(running(t.params()));
    ASSERT_TRUE(c.pump([&] { return read_rows(db()).size() == 3 && c.store->done(); }));
  }
  // A row that is not a 40-digit key with a name is skipped.
  run_sql(db(),
          "INSERT INTO TORRENTS (INFOHASH, RESUME, SAVE_PATH) VALUES ('short', 'name', NULL)");

  resume_client c(db());
  // One stored torrent is in the session already: its add is answered too.
  c.add(running(torrents[0].params()));
  c.store->load_all({});
  int state = -1, pending = -1;
  c.store->loading_status(state, pending);
  EXPECT_EQ(state, velmora::save_resume::loading);
  // Four rows are stored, but the malformed one is never handed over and must not be waited for.
  // The torrent already in the session does count, as the engine answers its add too.
  EXPECT_EQ(pending, 3);
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
  EXPECT_EQ(c.log.count_containing("torrents loaded"), 1);
  EXPECT_EQ(c.log.count_containing("skipping stored torrent [short]"), 1);
  // The repeated add must not create a second copy.
  EXPECT_EQ(c.ses->get_torrents().size(), 3u);
}

// The store gives the engine at most load_window adds at a time, and 60 more than that forces it
// to refill as answers come in. A mistake there would leave the load hanging or drop the tail.
TEST_F(resume_store_test, loading_more_torrents_than_the_engine_gets_at_once_brings_all_back) {
  // The rest are handed over as the first ones are answered.
  std::size_t const n = velmora::save_resume::load_window + 60;
  std::set<lt::sha1_hash> stored;
  {
    // The rows are written straight to the database, without a session, and this connection is
    // closed again before the client opens the file.
    velmora::resume::resume_db rows(db());
    ASSERT_TRUE(rows.is_open()) << rows.open_error();
    for (std::size_t i = 0; i < n; ++i) {
      lt::file_storage fs;
      // Two pieces of 16 KiB each. The files are never created, as the torrents stay paused and
      // only the load is of interest.
      fs.add_file("w" + std::to_string(i), 16 * 1024 * 2);
      lt::create_torrent ct(fs, 16 * 1024, lt::create_torrent::v1_only);
      for (lt::piece_index_t piece(0); piece < ct.end_piece(); ++piece) {
        lt::sha1_hash h;
        // The index is spread over two bytes to keep the hashes different beyond 255: i = 300
        // gives 44 and 1, while 44 gives 44 and 0.
        h[0] = static_cast<char>(i & 0xff);
        h[1] = static_cast<char>(i >> 8);
        h[2] = static_cast<char>(static_cast<int>(piece));
        h[3] = 1;  // never all zeros, which the engine refuses
        ct.set_hash(piece, h);
      }
      std::vector<char> file;
      lt::bencode(std::back_inserter(file), ct.generate());
      lt::add_torrent_params p;
      p.ti = std::make_shared<lt::torrent_info>(file, lt::from_span);
      p.save_path = sandbox().sub("files", true);
      // Assigned, not or-ed in, which also drops the default auto_managed flag, so the engine does
      // not start any of them.
      p.flags = lt::torrent_flags::paused;
      auto const key = torrent_key(p.ti->info_hashes());
      stored.insert(key);
      auto const data = lt::write_resume_data_buf(p);
      ASSERT_TRUE(rows.put(to_hex(key), data, 0).ok());
    }
  }
  // Two equal keys would share a row and make the counts below wrong for a reason unrelated to
  // loading.
  ASSERT_EQ(stored.size(), n);

  resume_client c(db());
  c.store->load_all({});
  int state = -1, pending = -1;
  c.store->loading_status(state, pending);
  // The pending count covers the torrents still held back, not just those the engine has been
  // given.
  EXPECT_EQ(pending, static_cast<int>(n));
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }, 60s));
  EXPECT_EQ(c.log.count_containing("torrents loaded"), 1);
  std::set<lt::sha1_hash> loaded;
  for (auto const& h : c.ses->get_torrents()) loaded.insert(torrent_key(h.info_hashes()));
  // Comparing the sets finds a torrent that is missing as well as one that came back under another
  // key.
  EXPECT_EQ(loaded, stored);
}

// The row says complete, but a file has been cut short since. Left alone the engine would reject
// the resume data, check the files and fetch the missing part again; the store's aborter must stop
// the torrent and leave the files to the user.
TEST_F(resume_store_test, shrunken_file_stops_the_torrent_instead_of_downloading_again) {
  auto const t = make_torrent(sandbox().sub("files"), {});
  {
    resume_client c(db());
    auto h = c.add(running(t.params()));
    ASSERT_TRUE(c.pump([&] { return seeding(h); }));
    c.store->save_all();
    ASSERT_TRUE(c.store->wait_until_saved(20s));
  }
  // Done between the runs, so the row still claims every piece.
  fs::resize_file(t.file_path(0), 1000);

  resume_client c(db());
  alert_recorder rejected(c.dispatcher, {lt::fastresume_rejected_alert::alert_type});
  c.store->load_all({});
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
  auto h = c.ses->find_torrent(t.key());
  ASSERT_TRUE(h.is_valid());
  // The plugin acts on the engine's thread, before the alert is handed out here.
  ASSERT_TRUE(c.pump([&] {
    auto const flags = h.flags();
    // Clearing auto_managed matters as much as pausing: with it set, the engine's queueing could
    // resume the torrent.
    return rejected.count(lt::fastresume_rejected_alert::alert_type) == 1 &&
           (flags & lt::torrent_flags::paused) && !(flags & lt::torrent_flags::auto_managed);
  }));
  auto const reason = c.store->aborter()->stop_reason(h);
  ASSERT_TRUE(reason.has_value());
  // The stop keeps the engine's own error, so the cause can be told apart from other failures.
  EXPECT_EQ(reason->value(), static_cast<int>(lt::errors::mismatching_file_size));
  // Half a second more in which a resumed check or download would show itself.
  c.pump([] { return false; }, 500ms);
  EXPECT_TRUE(h.flags() & lt::torrent_flags::paused);
  EXPECT_FALSE(h.flags() & lt::torrent_flags::auto_managed);
  EXPECT_EQ(fs::file_size(t.file_path(0)), 1000u) << "nothing written to the files";
}

// Torrents downloading from a slow seeder: rows catch up with their progress
// once it is progress_save_delay old, all of them in one round, and not
// before.
TEST_F(resume_store_test, progress_is_saved_once_it_reaches_the_delay) {
  std::vector<made_torrent> torrents;
  for (int i = 0; i < 3; ++i)
    torrents.push_back(make_torrent(
        sandbox().sub("seed"),
        small_spec("p" + std::to_string(i), static_cast<std::uint32_t>(i + 600), 2 * 1024 * 1024)));
  seeder s;
  for (auto const& t : torrents) s.add(t);
  // Together the torrents hold 6 MiB, 64 times this limit, so that they are still downloading
  // during the steps below.
  s.limit_upload(96 * 1024);

  resume_client c(db());
  alert_recorder pieces(c.dispatcher, {lt::piece_finished_alert::alert_type});
  // Counted by handle, because the wait below needs two pieces from each torrent, not six from the
  // fastest.
  std::map<lt::torrent_handle, int> finished;
  pieces.on_alert = [&](lt::alert const* a) {
    ++finished[static_cast<lt::piece_finished_alert const*>(a)->handle];
  };
  // The store notes the progress at some moment between this time and the one taken after the
  // pump. One second short of the delay from here is therefore too early for every torrent, and
  // the full delay from the later time is enough for all.
  auto const before = clock_type::now();
  std::vector<lt::torrent_handle> handles;
  for (auto const& t : torrents) {
    handles.push_back(c.add(running(t.params_in(sandbox().sub("dl", true)))));
    s.connect(handles.back());
  }
  ASSERT_TRUE(c.pump(
      [&] {
        return c.store->done() && std::all_of(handles.begin(), handles.end(),
                                              [&](auto const& h) { return finished[h] >= 2; });
      },
      60s));
  auto const after = clock_type::now();
  auto stored_pieces = [&] {
    std::vector<int> out;
    auto const rows = read_rows(db());
    for (auto const& t : torrents) {
      auto it = rows.find(t.key_hex());
      // -1 sets a missing row apart from one that has no pieces.
      out.push_back(it == rows.end() ? -1 : read_params(it->second.resume).have_pieces.count());
    }
    return out;
  };
  EXPECT_EQ(stored_pieces(), std::vector<int>(3, 0)) << "rows from the adds";

  // Younger than the delay: nothing is asked.
  c.store->on_tick(before + velmora::save_resume::progress_save_delay - 1s);
  EXPECT_EQ(c.store->outstanding(), 0);
  EXPECT_EQ(c.log.count_containing("saving the progress"), 0);

  // What the engine counts as had when the save is asked: a piece reported
  // finished may still be on its way to the disk, and counts once written.
  std::vector<int> had;
  for (auto const& h : handles)
    had.push_back(h.status(lt::torrent_handle::query_pieces).pieces.count());
  // Taken before the request, so progress made after the save is younger than the delay at the
  // last tick too.
  auto const asked_at = clock_type::now();
  c.store->on_tick(after + velmora::save_resume::progress_save_delay);
  // One line for all three shows that they were asked in a single round.
  EXPECT_EQ(c.log.count_containing("saving the progress of 3 torrents"), 1);
  ASSERT_TRUE(c.pump([&] { return c.store->done(); }));
  auto const saved = stored_pieces();
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_GE(saved[i], 1) << torrents[i].spec.name;
    // At least, not exactly: more pieces may be written between reading the status and the
    // engine's answer.
    EXPECT_GE(saved[i], had[i]) << torrents[i].spec.name;
  }

  // Asked torrents start afresh: the next tick inside the delay asks nothing.
  auto const asked = c.log.count_containing("saving the progress");
  c.store->on_tick(asked_at + velmora::save_resume::progress_save_delay - 1s);
  EXPECT_EQ(c.log.count_containing("saving the progress"), asked);
}

// Answers that come while the engine checks a torrent's files: a stored row
// is kept (its have-list is what the check will confirm), a torrent without a
// row gets one without a have-list, which the next start verifies.
TEST_F(resume_store_test, answers_during_a_check_never_store_its_unknown_have_list) {
  auto const t = make_torrent(sandbox().sub("files"), {});
  auto const num_pieces = t.ti->num_pieces();
  auto checking = [](lt::torrent_handle const& h) {
    auto const st = h.status().state;
    return st == lt::torrent_status::checking_files;
  };
  {
    // A stored row of the complete torrent, then a recheck held in the queue
    // by a pause.
    resume_client c(db());
    auto h = c.add(running(t.params()));
    ASSERT_TRUE(c.pump([&] { return seeding(h) && c.store->done(); }));
    // A change after the last save, so that the stop writes the row once more from a complete
    // torrent.
    h.set_flags(lt::torrent_flags::sequential_download);
    c.store->save_all();
    ASSERT_TRUE(c.store->wait_until_saved(20s));
    ASSERT_EQ(read_params(read_rows(db()).at(t.key_hex()).resume).have_pieces.count(), num_pieces);
  }
  {
    resume_client c(db());
    c.store->load_all({});
    ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
    auto h = c.ses->find_torrent(t.key());
    ASSERT_TRUE(c.pump([&] { return seeding(h) && c.store->done(); }));
    // Pausing first keeps the recheck from running: the torrent reports checking_files but stays
    // in the queue, so the answer below is sure to fall into the check.
    h.pause();
    h.force_recheck();
    ASSERT_TRUE(c.pump([&] { return checking(h); }));
    alert_recorder answers(c.dispatcher, {lt::save_resume_data_alert::alert_type});
    // Earlier steps may have logged this line already, so only the increase is tested.
    auto const kept_before = c.log.count_containing("while its files are checked");
    h.save_resume_data(lt::torrent_handle::save_info_dict);
    // At least one: an answer the store asked for itself (the load's finish)
    // may come in the same batch.
    ASSERT_TRUE(c.pump([&] { return answers.count(lt::save_resume_data_alert::alert_type) >= 1; }));
    c.store->on_tick();
    // During the check the engine does not know what it has; storing that answer would replace a
    // complete list with an unknown one.
    EXPECT_EQ(read_params(read_rows(db()).at(t.key_hex()).resume).have_pieces.count(), num_pieces);
    EXPECT_GE(c.log.count_containing("while its files are checked"), kept_before + 1);

    // The check's end asks again and stores what it found.
    h.resume();
    // Resuming lets the queued check run to its end and the torrent go back to seeding.
    ASSERT_TRUE(c.pump([&] { return seeding(h) && c.store->done(); }));
    c.store->on_tick();
    EXPECT_EQ(read_params(read_rows(db()).at(t.key_hex()).resume).have_pieces.count(), num_pieces);
  }

  // A torrent added paused over complete files stays queued for its check:
  // its first row carries no have-list...
  auto const u = make_torrent(sandbox().sub("other"), small_spec("queued", 701, 200000));
  {
    resume_client c(db());
    auto p = u.params();
    p.flags |= lt::torrent_flags::paused;
    p.flags &= ~lt::torrent_flags::auto_managed;
    auto h = c.add(p);
    ASSERT_TRUE(c.pump([&] { return checking(h) && c.store->done(); }));
    c.store->on_tick();
    auto const rows = read_rows(db());
    ASSERT_EQ(rows.count(u.key_hex()), 1u);
    // Tests the size, not the count. A list of zeros would claim that no piece is there, while a
    // missing list claims nothing and makes the engine look.
    EXPECT_EQ(read_params(rows.at(u.key_hex()).resume).have_pieces.size(), 0);
    // The stop may not be reported as complete while the state of a torrent is still unknown.
    EXPECT_FALSE(c.store->finish_stop()) << "a torrent is still being checked";
  }
  // ... so the next start verifies its files and finds them complete.
  resume_client c(db());
  c.store->load_all({});
  ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
  auto h = c.ses->find_torrent(u.key());
  ASSERT_TRUE(h.is_valid());
  // The paused flag came back with the row, so the check has to be started by hand.
  h.resume();
  EXPECT_TRUE(c.pump([&] { return seeding(h); }));
}

// What the next start does with a stored torrent, by how the last run ended
// and how its files compare with its row.
TEST_F(resume_store_test, after_an_unclean_exit_torrents_with_newer_files_are_verified) {
  struct exit_case {
    char const* name;
    bool complete_row;  // the row has every piece (the torrent was seeding)
    bool orderly_stop;  // finish_stop() ran
    bool files_older;   // the files' times lie before the row's
    bool verified;
  };
  for (auto const& k : {exit_case{"killed, files newer", false, false, false, true},
                        exit_case{"killed, files older", false, false, true, false},
                        exit_case{"orderly stop", false, true, false, false},
                        exit_case{"killed, finished", true, false, false, false}}) {
    SCOPED_TRACE(k.name);
    auto const dir = sandbox().sub(k.name, true);
    auto const db_path = dir + "/resume.dat";
    auto const t = make_torrent(dir + "/seed", {});
    auto const dl = dir + "/dl";
    std::filesystem::create_directories(dl);
    {
      resume_client c(db_path);
      // Over the data when the row is to be complete, else over an empty
      // folder that the data is copied into afterwards (as if downloaded
      // after the save).
      alert_recorder checked(c.dispatcher, {lt::torrent_checked_alert::alert_type});
      // Over the seed's folder the engine's check finds all pieces; over the empty one it finds
      // none.
      auto h = c.add(running(t.params_in(k.complete_row ? t.save_path : dl)));
      ASSERT_TRUE(c.pump([&] {
        auto const st = h.status();
        // The torrent must have left its first check, or the answer to save_all() would carry no
        // have-list.
        return checked.count(lt::torrent_checked_alert::alert_type) == 1 && c.store->done() &&
               (st.state == lt::torrent_status::downloading || st.is_seeding);
      }));
      h.set_flags(lt::torrent_flags::sequential_download);
      c.store->save_all();
      ASSERT_TRUE(c.store->wait_until_saved(20s));
      auto const row = read_params(read_rows(db_path).at(t.key_hex()).resume);
      // The list is there in both cases; only the number of pieces set in it differs.
      ASSERT_EQ(row.have_pieces.size(), t.ti->num_pieces());
      ASSERT_EQ(row.have_pieces.count(), k.complete_row ? t.ti->num_pieces() : 0);
      // Called in the killed cases too, which put the marker back afterwards, so that the runs
      // differ in the marker alone.
      EXPECT_EQ(c.store->finish_stop(), true);
      if (!k.orderly_stop) {
        // What a kill leaves: the marker of the running program.
        velmora::resume::run_marker again(db_path + ".running");
      }
    }
    // Copied after the client has closed, so the saved row cannot know about the data.
    fs::copy(fs::path(t.save_path) / t.spec.name, fs::path(dl) / t.spec.name,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The time is set explicitly, as a copy may keep or change it. One hour back lies well before
    // the row was saved; now lies after it.
    auto const when = fs::file_time_type::clock::now() + (k.files_older ? -1h : 0h);
    for (auto const& e :
         fs::recursive_directory_iterator(k.complete_row ? fs::path(t.save_path) : fs::path(dl)))
      if (e.is_regular_file()) fs::last_write_time(e.path(), when);

    resume_client c(db_path);
    EXPECT_EQ(c.store->last_run_unclean(), !k.orderly_stop);
    bool checked_files = false;
    alert_recorder states(c.dispatcher, {lt::state_changed_alert::alert_type});
    // Catches a check that begins and ends between two polls of the status below.
    states.on_alert = [&](lt::alert const* a) {
      if (static_cast<lt::state_changed_alert const*>(a)->state ==
          lt::torrent_status::checking_files)
        checked_files = true;
    };
    c.store->load_all({});
    ASSERT_TRUE(c.pump([&] { return c.loading_state() == velmora::save_resume::loaded; }));
    auto h = c.ses->find_torrent(t.key());
    ASSERT_TRUE(h.is_valid());
    ASSERT_TRUE(c.pump([&] {
      auto const st = h.status().state;
      return st != lt::torrent_status::checking_files &&
             st != lt::torrent_status::checking_resume_data;
    }));
    EXPECT_EQ(checked_files, k.verified);
    // The file times and the marker show in the count. A verified torrent finds all its pieces,
    // and so does one whose row was complete. The others stay at 0 although the data lies in the
    // folder, because nobody looked.
    EXPECT_EQ(h.status().num_pieces, (k.verified || k.complete_row) ? t.ti->num_pieces() : 0);
  }
}

}  // namespace velmora::test
