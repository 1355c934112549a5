/*
 * Exercises general_store against a real SQLite file in a sandbox, through typed reads and writes
 * (int, string, blob) and a web face that also carries a content type. A test writes through the
 * store, then closes and reopens it or reads the same file over a second plain connection, so what
 * is on disk is judged apart from what the store answers. Keys under "/store" are expected in one
 * shared table whichever call wrote them, while other keys stay in a table per type. The stores
 * log into a ring buffer, which lets a test assert that no error was reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include "core/store/general_store.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

using namespace std::string_literals;

// A raw connection for looking at (and crafting) files behind the store's back.
class raw_db {
 public:
  // SQLite creates a missing file here, which the older-file test uses to craft a database before
  // the store sees it. A failure is recorded with ADD_FAILURE because the fatal ASSERT macros
  // cannot be used in a constructor.
  explicit raw_db(std::string const& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~raw_db() { sqlite3_close(db_); }
  void exec(std::string const& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      // The message is allocated by SQLite and must go back through its own free function, which
      // accepts null.
      sqlite3_free(err);
    }
  }
  // The first column of the first row as text, or "<none>".
  std::string one(std::string const& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(s) == SQLITE_ROW) {
      if (sqlite3_column_type(s, 0) == SQLITE_NULL) {
        out = "<null>";
      } else {
        // SQLite converts a number to text here, so count(*) arrives as "0". A zero-length value
        // may give a null pointer, hence the fallback to "". The byte count is asked for after the
        // conversion, and using it keeps embedded zero bytes.
        auto const* p = static_cast<char const*>(sqlite3_column_blob(s, 0));
        out.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      }
    }
    // An unfinished statement would keep its read snapshot open and make sqlite3_close() refuse;
    // finalizing lets the next query on this connection see newer commits.
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class general_store_test : public sandbox_test {
 protected:
  std::string db_path() const { return sandbox().sub("store.dat"); }

  // Each call opens the same path, so a second call in one test reads what the first store left in
  // the file.
  std::unique_ptr<general_store> open_store() {
    return std::make_unique<general_store>(nullptr, log_, db_path());
  }

  // Collects messages of level err and above, so critical ones count too. The payload is only a
  // view into the ring's message, therefore the text is copied out.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto const& m : ring_->last_raw()) {
      if (m.level >= spdlog::level::err) out.emplace_back(m.payload.data(), m.payload.size());
    }
    return out;
  }

  // Must be declared before log_, whose initializer takes this sink. The ring keeps the last 256
  // messages; older ones are overwritten and no longer show up in errors().
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("general-store", ring_);
};

TEST_F(general_store_test, typed_values_round_trip_and_survive_reopen) {
  struct int_case {
    char const* key;
    std::int32_t value;
  };
  struct text_case {
    char const* key;
    std::string value;
  };
  // Covers both ends of the 32-bit range and negative values, with keys inside and outside
  // "/store". "/STORE/Mixed" serves the letter case check further down.
  std::vector<int_case> const ints = {{"analytics_bucket", 42}, {"/ga/sample_percent_fine", -1},
                                      {"min", INT32_MIN},       {"max", INT32_MAX},
                                      {"/store/counter", 7},    {"/STORE/Mixed", -12}};
  // The UTF-8 literal is split before its last "e", because a hex escape takes in every hex digit
  // that follows and \x9f would otherwise swallow it. The last entry has quotes in key and value,
  // which only survive if they are never read as SQL.
  std::vector<text_case> const strings = {{"/uid", "0123456789abcdef0123456789abcdef"},
                                          {"installation_time", "20240102T030405"},
                                          {"/store/uuid", "5b1e0c1a-uuid"},
                                          {"empty", ""},
                                          {"utf8",
                                           "gr\xc3\xbc\xc3\x9f"
                                           "e"},
                                          {"quote'; DROP TABLE store;--", "x'y\"z"}};
  std::vector<text_case> const blobs = {{"/store/send_analytics", "true"},
                                        {"/store/ga/sample_percent", "100"},
                                        {"plain_blob", "not under /store"},
                                        {"/storeX", "prefix match"}};
  {
    // The block destroys this store before the second one opens, so the reads below must be
    // answered from the file.
    auto s = open_store();
    ASSERT_TRUE(s->has_database());
    for (auto const& c : ints) s->put_int(c.key, c.value);
    for (auto const& c : strings) s->put_string(c.key, c.value);
    for (auto const& c : blobs) s->put_blob(c.key, c.value);
    s->put_int("analytics_bucket", 43);  // replaces
    s->put_string("/store/uuid", "second");
  }
  auto s = open_store();
  EXPECT_EQ(s->get_int("analytics_bucket", 0), 43);
  for (auto const& c : ints) {
    // The lists still hold the first values (42 for this key, while the file should have 43), so
    // replaced keys are checked apart and skipped here. The "s" suffix makes this a comparison of
    // text, not of pointers.
    if (c.key == "analytics_bucket"s) continue;
    EXPECT_EQ(s->get_int(c.key, 99), c.value) << c.key;
  }
  EXPECT_EQ(s->get_string("/store/uuid", "d"), "second");
  for (auto const& c : strings) {
    if (c.key == "/store/uuid"s) continue;
    EXPECT_EQ(s->get_string(c.key, "d"), c.value) << c.key;
  }
  for (auto const& c : blobs) EXPECT_EQ(s->get_blob(c.key, "d"), c.value) << c.key;

  // Missing keys give the default; keys differ by letter case.
  EXPECT_EQ(s->get_int("nothing", -5), -5);
  EXPECT_EQ(s->get_string("nothing", "dflt"), "dflt");
  EXPECT_EQ(s->get_blob("nothing", "dflt"), "dflt");
  // "/STORE/Mixed" holds -12; a lookup that ignored letter case would find it instead of giving
  // the default 3.
  EXPECT_EQ(s->get_int("/store/MIXED", 3), 3);
  // Tables are apart for keys outside "/store".
  EXPECT_EQ(s->get_string("analytics_bucket", "none"), "none");
  EXPECT_EQ(s->get_blob("/uid", "none"), "none");

  // Removal through the web face's delete.
  EXPECT_TRUE(s->delete_resource("/store/uuid"));
  // Deleting a key that does not exist counts as success; false is what a store without a database
  // returns.
  EXPECT_TRUE(s->delete_resource("/store/never-there"));
  EXPECT_EQ(s->get_string("/store/uuid", "gone"), "gone");
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(general_store_test, every_store_key_lives_in_the_web_table) {
  auto s = open_store();
  s->put_string("/store/uuid", "u-1");
  s->put_int("/store/n", 5);
  s->put_blob("/store/send_analytics", "false");

  // What the core stores, the web face reads (content type unset).
  general_store::resource r;
  ASSERT_EQ(s->get_resource("/store/uuid", r), general_store::lookup::found);
  EXPECT_EQ(r.data, "u-1");
  EXPECT_EQ(r.content_type, "");
  // A value written as an integer comes out of the web face as its decimal text.
  ASSERT_EQ(s->get_resource("/store/n", r), general_store::lookup::found);
  EXPECT_EQ(r.data, "5");
  EXPECT_EQ(s->get_resource("/store/missing", r), general_store::lookup::missing);

  // What the web UI stores, the core reads, whatever its type.
  std::string const id = "GA1.2.3";
  ASSERT_TRUE(s->put_resource("/store/clientId", id, "text/plain"));
  EXPECT_EQ(s->get_string("/store/clientId", ""), "GA1.2.3");
  EXPECT_EQ(s->get_blob("/store/clientId", ""), "GA1.2.3");
  std::string const geo = "de";
  ASSERT_TRUE(s->put_resource("/store/bench/geo", geo, std::nullopt));
  EXPECT_EQ(s->get_string("/store/bench/geo", ""), "de");
  EXPECT_EQ(s->get_int("/store/bench/geo", -1), -1);  // not a number: the default
  std::string const pct = "25";
  ASSERT_TRUE(s->put_resource("/store/pct", pct, "text/plain"));
  EXPECT_EQ(s->get_int("/store/pct", 0), 25);

  // A value with a zero byte: the web face gets every byte, the typed reads
  // stop at the zero.
  std::string const with_zero("ab\0cd", 5);
  // The string above is built with an explicit length of 5; without it the literal would end at
  // its zero byte and the test would store just "ab".
  ASSERT_TRUE(s->put_resource("/store/bin", with_zero, "application/x-thing"));
  ASSERT_EQ(s->get_resource("/store/bin", r), general_store::lookup::found);
  EXPECT_EQ(r.data, with_zero);
  EXPECT_EQ(r.content_type, "application/x-thing");
  EXPECT_EQ(s->get_blob("/store/bin", "d"), "ab");
  EXPECT_EQ(s->get_string("/store/bin", "d"), "ab");

  // An empty value is a value.
  ASSERT_TRUE(s->put_resource("/store/empty", std::string_view(), std::nullopt));
  ASSERT_EQ(s->get_resource("/store/empty", r), general_store::lookup::found);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(s->get_blob("/store/empty", "d"), "");

  // put_blob replaces the row: the content type becomes NULL.
  s->put_blob("/store/bin", "new");
  ASSERT_EQ(s->get_resource("/store/bin", r), general_store::lookup::found);
  EXPECT_EQ(r.content_type, "");
  // Closes the store first, so the raw connection looks at its final state.
  s.reset();

  raw_db raw(db_path());
  // No typed table may have received a row: the string and integer writes above all used "/store"
  // keys.
  EXPECT_EQ(raw.one("SELECT count(*) FROM string_store"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM int_store"), "0");
  EXPECT_EQ(raw.one("SELECT data FROM store WHERE path = '/store/uuid'"), "u-1");
  // get_resource() reports an unset type as "", so only the raw read can show that the column is
  // really NULL and not an empty string.
  EXPECT_EQ(raw.one("SELECT content_type FROM store WHERE path = '/store/bin'"), "<null>");
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
  EXPECT_TRUE(errors().empty());
}

TEST_F(general_store_test, older_file_values_are_found_and_move_to_the_web_table) {
  {
    // The layout an older version wrote: no content_type, user_version 0, and
    // "/store" keys kept in the typed tables.
    raw_db raw(db_path());
    raw.exec("CREATE TABLE store (path TEXT PRIMARY KEY, data BLOB NOT NULL)");
    raw.exec("CREATE TABLE int_store (path TEXT PRIMARY KEY, data INTEGER NOT NULL)");
    raw.exec("CREATE TABLE string_store (path TEXT PRIMARY KEY, data TEXT NOT NULL)");
    raw.exec("INSERT INTO string_store VALUES ('/store/uuid', 'legacy-uuid')");
    raw.exec("INSERT INTO string_store VALUES ('/store/only-web', 'w')");
    raw.exec("INSERT INTO string_store VALUES ('/store/stale', 'old')");
    raw.exec("INSERT INTO string_store VALUES ('/uid', 'aabb')");
    raw.exec("INSERT INTO int_store VALUES ('/store/n', 9)");
    raw.exec("INSERT INTO int_store VALUES ('analytics_bucket', 12)");
    raw.exec("INSERT INTO store VALUES ('/store/send_analytics', 'true')");
    // A new SQLite file has user_version 0, which is the state the store must recognize as the old
    // layout.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "0");
  }
  auto s = open_store();
  EXPECT_EQ(s->get_string("/store/uuid", ""), "legacy-uuid");
  EXPECT_EQ(s->get_int("/store/n", 0), 9);
  EXPECT_EQ(s->get_string("/uid", ""), "aabb");
  EXPECT_EQ(s->get_int("analytics_bucket", 0), 12);
  EXPECT_EQ(s->get_blob("/store/send_analytics", ""), "true");

  // The web face finds a legacy value too.
  general_store::resource r;
  // This key is not read through a typed getter first, so the web face has to reach the old value
  // by itself.
  ASSERT_EQ(s->get_resource("/store/only-web", r), general_store::lookup::found);
  EXPECT_EQ(r.data, "w");

  // A delete through the web face must not let the old copy come back, nor
  // may a new write leave it behind.
  EXPECT_TRUE(s->delete_resource("/store/uuid"));
  EXPECT_EQ(s->get_string("/store/uuid", "gone"), "gone");
  // The old row holds "old". If this write left it in string_store, the delete below would remove
  // only the new row and the next read would answer "old" instead of "gone".
  s->put_string("/store/stale", "new");
  EXPECT_TRUE(s->delete_resource("/store/stale"));
  EXPECT_EQ(s->get_string("/store/stale", "gone"), "gone");

  // The migrated schema takes content types.
  std::string const v = "x";
  // The table crafted above has no content_type column, so this succeeds only once the store has
  // added it.
  EXPECT_TRUE(s->put_resource("/store/typed", v, "text/plain"));
  s.reset();

  raw_db raw(db_path());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.one("SELECT content_type FROM store WHERE path = '/store/typed'"), "text/plain");
  // By now no "/store" row may remain in the typed tables, while "/uid", outside that prefix, must
  // still be in string_store.
  EXPECT_EQ(raw.one("SELECT count(*) FROM string_store WHERE path LIKE '/store%'"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM int_store WHERE path LIKE '/store%'"), "0");
  EXPECT_EQ(raw.one("SELECT data FROM store WHERE path = '/store/n'"), "9");
  EXPECT_EQ(raw.one("SELECT data FROM string_store WHERE path = '/uid'"), "aabb");
  EXPECT_TRUE(errors().empty());
}

TEST_F(general_store_test, file_is_private) {
  {
    auto s = open_store();
    s->put_string("/uid", "secret-ish");
  }
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file left readable by others is made private when opened.
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  auto s = open_store();
  EXPECT_EQ(s->get_string("/uid", ""), "secret-ish");
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(general_store_test, deferred_writes_are_read_at_once_and_written_by_the_flush) {
  auto s = open_store();
  // Opened after the store, so the tables exist, and kept open past its end. Being a separate
  // connection, it sees only what has been committed.
  raw_db raw(db_path());
  auto on_disk = [&](char const* key) {
    return raw.one("SELECT data FROM string_store WHERE path = '"s + key + "'");
  };
  // A burst of writes to one key: every read sees the newest, nothing is
  // written until the flush, which writes the last value once.
  for (int i = 0; i < 100; ++i)
    s->put_string_deferred("last_time_torrent_added", std::to_string(i));
  EXPECT_EQ(s->get_string("last_time_torrent_added", "d"), "99");
  // The kept text "99" answers an integer read as well, although this key lies outside "/store".
  EXPECT_EQ(s->get_int("last_time_torrent_added", -1), 99);
  EXPECT_EQ(on_disk("last_time_torrent_added"), "<none>");
  s->flush_deferred();
  EXPECT_EQ(on_disk("last_time_torrent_added"), "99");

  // A direct write or a delete of the key wins over a value still kept.
  s->put_string_deferred("a", "kept");
  // The order matters: the direct write comes after the deferred one and must discard it, or the
  // flush below would put "kept" back over "direct".
  s->put_string("a", "direct");
  s->put_string_deferred("/store/w", "kept");
  ASSERT_TRUE(s->delete_resource("/store/w"));
  s->flush_deferred();
  EXPECT_EQ(s->get_string("a", "d"), "direct");
  EXPECT_EQ(s->get_string("/store/w", "gone"), "gone");

  // What is kept at the end is written when the store closes.
  s->put_string_deferred("last_time_torrent_added", "at close");
  s.reset();
  EXPECT_EQ(on_disk("last_time_torrent_added"), "at close");
  EXPECT_TRUE(errors().empty());
}

TEST_F(general_store_test, write_ahead_log_files_are_private_too) {
  auto s = open_store();
  s->put_string("/uid", "secret-ish");
  for (char const* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    // The store has to stay open here, since SQLite normally removes both side files when the last
    // connection closes.
    ASSERT_EQ(::stat((db_path() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST_F(general_store_test, unopenable_database_answers_defaults) {
  // SQLite creates a missing file but not missing folders, so this open fails.
  general_store s(nullptr, log_, sandbox().sub("no/such/folder/store.dat"));
  EXPECT_FALSE(s.has_database());
  s.put_int("a", 1);
  s.put_string("/store/uuid", "x");
  EXPECT_EQ(s.get_int("a", 5), 5);
  EXPECT_EQ(s.get_string("/store/uuid", "d"), "d");
  EXPECT_EQ(s.get_blob("b", "d"), "d");
  general_store::resource r;
  // A broken database answers "failed", not "missing", so a caller can tell an error from an
  // absent key.
  EXPECT_EQ(s.get_resource("/store/uuid", r), general_store::lookup::failed);
  EXPECT_FALSE(s.put_resource("/store/uuid", std::string_view("x"), std::nullopt));
  EXPECT_FALSE(s.delete_resource("/store/uuid"));
  auto const errs = errors();
  ASSERT_EQ(errs.size(), 1u);  // logged once, at open
  EXPECT_NE(errs[0].find("Failed to open storage db"), std::string::npos) << errs[0];
}

TEST_F(general_store_test, concurrent_use_from_several_threads) {
  auto s = open_store();
  // Every write is a durable commit: keep the counts small, the interleaving
  // is what matters.
  constexpr int threads = 6;
  constexpr int rounds = 10;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference.
    pool.emplace_back([&, t] {
      std::string const own = "t" + std::to_string(t);
      for (int i = 0; i < rounds; ++i) {
        // Each thread writes only its own keys, so it can demand its latest value back whatever
        // the others do.
        s->put_int(own, i);
        if (s->get_int(own, -1) != i) ++mismatches;
        std::string const body = own + ":" + std::to_string(i);
        if (!s->put_resource("/store/web/" + own, body, "text/plain")) ++mismatches;
        general_store::resource r;
        if (s->get_resource("/store/web/" + own, r) != general_store::lookup::found ||
            r.data != body)
          ++mismatches;
        if (s->get_string("/store/web/" + own, "") != body) ++mismatches;
        // The one key read by all threads and written by the first. It may be absent still ("x")
        // or hold any round's body, but it is never empty.
        if (s->get_blob("/store/web/t0", "x").empty()) ++mismatches;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(s->get_int("t" + std::to_string(t), -1), rounds - 1);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

}  // namespace
}  // namespace velmora::test
