/*
 * Builds one run of the resume store for a test and lets the test look into the database behind
 * it. The constructor makes a loopback session, ties a dispatcher to it and then builds the store
 * on both; add() pumps alerts through that dispatcher until the add is reported. The SQL helpers
 * open a connection of their own for each call, so they see what is committed to the file, not
 * what the store still holds in memory.
 */
#include "tests/resume/resume_client.hpp"

#include <stdexcept>

#include <sqlite3.h>

#include "tests/support/loopback_session.hpp"

namespace velmora::test {

namespace {

std::unique_ptr<lt::session> client_session(lt::settings_pack extra) {
  lt::settings_pack p;
  // As the program: every alert, a large queue.
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  p.set_int(lt::settings_pack::alert_queue_size, 100000);
  auto ses = make_loopback_session(std::move(p));
  // Applied last, so a test's value wins over the ones above: a queue size of 10 replaces the
  // 100000.
  ses->apply_settings(std::move(extra));
  return ses;
}

struct db_handle {
  explicit db_handle(std::string const& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    // The store may hold a lock on the same file; wait up to 2 s for it before SQLite reports
    // busy.
    sqlite3_busy_timeout(db, 2000);
  }
  ~db_handle() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

}  // namespace

resume_client::resume_client(std::string path, lt::settings_pack extra)
    : db_path(std::move(path)),
      ses(client_session(std::move(extra))),
      dispatcher(*ses),
      store(std::make_unique<velmora::save_resume>(*ses, log.logger(), db_path, dispatcher)) {}

// The store goes first, while the session, dispatcher and log it was built on still exist.
resume_client::~resume_client() { store.reset(); }

lt::torrent_handle resume_client::add(lt::add_torrent_params p) {
  auto h = ses->add_torrent(std::move(p));
  bool seen = false;
  // Registering after the add is early enough: the alert waits in the session's queue until pump()
  // hands it out.
  alert_recorder rec(dispatcher, {lt::add_torrent_alert::alert_type});
  rec.on_alert = [&](lt::alert const* a) {
    if (static_cast<lt::add_torrent_alert const*>(a)->handle == h) seen = true;
  };
  pump([&] { return seen; });
  return h;
}

int resume_client::loading_state() const {
  int state = -1, pending = -1;
  store->loading_status(state, pending);
  return state;
}

std::map<std::string, db_row> read_rows(std::string const& db_path) {
  db_handle h(db_path);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h.db,
                         "SELECT INFOHASH, typeof(INFOHASH), typeof(RESUME), RESUME, SAVE_PATH "
                         "FROM TORRENTS",
                         -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(h.db));
  std::map<std::string, db_row> out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto text = [&](int c) {
      // The text is fetched before its length, because the fetch may convert the value and so
      // change the byte count.
      auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s, c));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)))
               : std::string();
    };
    db_row r;
    r.key_type = text(1);
    r.resume_type = text(2);
    auto const* b = static_cast<char const*>(sqlite3_column_blob(s, 3));
    // SQLite gives a null pointer for an empty blob too; the vector then stays empty.
    if (b) r.resume.assign(b, b + sqlite3_column_bytes(s, 3));
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) r.save_path = text(4);
    out[text(0)] = std::move(r);
  }
  sqlite3_finalize(s);
  return out;
}

void run_sql(std::string const& db_path, std::string const& sql) {
  db_handle h(db_path);
  char* err = nullptr;
  if (sqlite3_exec(h.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in " + sql);
  }
}

std::map<std::string, std::string> column_types(std::string const& db_path) {
  db_handle h(db_path);
  sqlite3_stmt* s = nullptr;
  std::map<std::string, std::string> out;
  // A failed query gives an empty map, not an exception as in read_rows().
  if (sqlite3_prepare_v2(h.db, "SELECT name, type FROM pragma_table_info('TORRENTS')", -1, &s,
                         nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out[reinterpret_cast<char const*>(sqlite3_column_text(s, 0))] =
        reinterpret_cast<char const*>(sqlite3_column_text(s, 1));
  sqlite3_finalize(s);
  return out;
}

}  // namespace velmora::test
