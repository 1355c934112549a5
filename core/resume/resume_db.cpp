/*
 * Opens the SQLite file, brings its table to the current columns, then reads and writes rows by
 * key. The constructor settles the schema before any statement is cached, because a rebuild swaps
 * the whole table. The keyed methods get their statement from prepare, which compiles it once into
 * a slot of its own, then bind and step it; an error comes back as a db_result naming the stage,
 * or as plain false from has. The rebuild and for_each scan with local statements and share
 * read_row. A batch puts one transaction around calls on the same connection.
 */
#include "core/resume/resume_db.hpp"

#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "core/resume/resume_rows.hpp"

namespace velmora::resume {

namespace {

// Has only two columns: the two ALTER statements add the others, so that a new file and an
// existing one end with the same set.
constexpr char const* create_table_sql =
    "CREATE TABLE IF NOT EXISTS TORRENTS (INFOHASH TEXT PRIMARY KEY NOT NULL, RESUME BLOB NOT "
    "NULL)";
constexpr char const* add_save_path_sql =
    "ALTER TABLE TORRENTS ADD COLUMN SAVE_PATH TEXT DEFAULT NULL";
constexpr char const* add_saved_at_sql =
    "ALTER TABLE TORRENTS ADD COLUMN SAVED_AT INTEGER DEFAULT NULL";

std::string upper(char const* text) {
  std::string out = text ? text : "";
  // The unsigned char cast is needed because toupper is undefined for negative values, which a
  // plain char above 127 may be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string column_text(sqlite3_stmt* s, int col) {
  // The text is fetched before its length, as the fetch may convert the value and the byte count
  // must describe the converted form.
  auto const* p = reinterpret_cast<char const*>(sqlite3_column_text(s, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

std::vector<char> column_bytes(sqlite3_stmt* s, int col) {
  auto const* p = static_cast<char const*>(sqlite3_column_blob(s, col));
  int const n = sqlite3_column_bytes(s, col);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come out as an
  // empty vector.
  if (p == nullptr || n <= 0) return {};
  return std::vector<char>(p, p + n);
}

stored_row read_row(sqlite3_stmt* s) {
  // Columns: INFOHASH, RESUME, SAVE_PATH, and SAVED_AT when selected.
  stored_row row;
  // The type is read before the text: column_text may convert the value in place, after which its
  // type is no longer defined.
  row.key_is_text = sqlite3_column_type(s, 0) == SQLITE_TEXT;
  row.key = column_text(s, 0);
  switch (sqlite3_column_type(s, 1)) {
    case SQLITE_BLOB:
      row.type = stored_row::kind::resume_data;
      row.data = column_bytes(s, 1);
      break;
    case SQLITE_TEXT:
      row.type = stored_row::kind::name_only;
      row.name = column_text(s, 1);
      break;
    default: row.type = stored_row::kind::other; break;
  }
  if (sqlite3_column_type(s, 2) != SQLITE_NULL) row.save_path = column_text(s, 2);
  // The rebuild selects three columns and for_each four, so the count is tested before column 3 is
  // touched.
  if (sqlite3_column_count(s) > 3 && sqlite3_column_type(s, 3) == SQLITE_INTEGER)
    row.saved_at = sqlite3_column_int64(s, 3);
  return row;
}

}  // namespace

char const* stage_name(stage s) {
  switch (s) {
    case stage::prepare: return "prepare";
    case stage::bind: return "bind";
    case stage::step: return "step";
    case stage::none: break;
  }
  return "";
}

void resume_db::stmt_deleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

resume_db::resume_db(std::string path) : path_(std::move(path)) {
  // Created private before SQLite sees it; an existing file is made private
  // too. SQLite gives its journal files the mode of the database file.
  if (int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  int const rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle. Its message is copied before the close frees it,
    // and db_ stays null, which makes every later prepare fail with this text.
    open_error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return;
  }
  db_ = db;
  ::chmod(path_.c_str(), 0600);
  sqlite3_busy_timeout(db_, 512);
  // Many rows are written at stop: without a sync per commit a thousand
  // torrents take milliseconds. A crash keeps the file whole; power loss may
  // cost the last commits, which the next run saves again.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  create_schema();
}

resume_db::~resume_db() {
  // The statements must go before the connection: sqlite3_close refuses while any is alive, and
  // the members would be destroyed only after this body.
  put_.reset();
  remove_.reset();
  rekey_.reset();
  get_.reset();
  has_.reset();
  if (db_) sqlite3_close(db_);
}

bool resume_db::exec(char const* sql) {
  return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The order matters. The rebuild selects SAVE_PATH, so that column must exist first; the rebuilt
// table has no SAVED_AT, so that one is added afterwards.
void resume_db::create_schema() {
  // The column additions fail harmlessly on a file that has them already.
  exec(create_table_sql);
  exec(add_save_path_sql);
  if (needs_text_columns()) rebuild_with_text_columns();
  exec(add_saved_at_sql);
}

// Compares declared types without regard to case: a key column declared STRING gives true, one
// declared text gives false. When the query can not be prepared the table is left as it is.
bool resume_db::needs_text_columns() {
  stmt_ptr s;
  if (!prepare(s, "SELECT name, type FROM pragma_table_info('TORRENTS')").ok()) return false;
  bool numeric = false;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    auto const name = upper(reinterpret_cast<char const*>(sqlite3_column_text(s.get(), 0)));
    auto const type = upper(reinterpret_cast<char const*>(sqlite3_column_text(s.get(), 1)));
    if ((name == "INFOHASH" || name == "SAVE_PATH") && type != "TEXT") numeric = true;
  }
  return numeric;
}

// Copies all rows into a new table and swaps it in, within one transaction, so any failed step
// rolls back to the old table. IMMEDIATE takes the write lock at once, keeping other connections
// from writing between the copy and the swap.
void resume_db::rebuild_with_text_columns() {
  if (!exec("BEGIN IMMEDIATE")) return;
  bool ok = exec("DROP TABLE IF EXISTS TORRENTS_TEXT") &&
            exec(
                "CREATE TABLE TORRENTS_TEXT (INFOHASH TEXT PRIMARY KEY NOT NULL, "
                "RESUME BLOB NOT NULL, SAVE_PATH TEXT DEFAULT NULL)");
  stmt_ptr sel, ins;
  ok = ok && prepare(sel, "SELECT INFOHASH, RESUME, SAVE_PATH FROM TORRENTS").ok() &&
       prepare(ins,
               "INSERT OR REPLACE INTO TORRENTS_TEXT (INFOHASH, RESUME, SAVE_PATH) "
               "VALUES (?1, ?2, ?3)")
           .ok();
  while (ok) {
    int const rc = sqlite3_step(sel.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    stored_row row = read_row(sel.get());
    // A key that was stored as a number lost its digits; resume data still
    // names its torrent.
    std::string key = row.key;
    if (!row.key_is_text && row.type == stored_row::kind::resume_data)
      if (auto k = key_of_resume_data(row.data)) key = *k;
    sqlite3_reset(ins.get());
    sqlite3_clear_bindings(ins.get());
    sqlite3_bind_text(ins.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // A name is bound as text and anything else with its stored type, since read_row tells the
    // kinds of row apart by that type.
    if (row.type == stored_row::kind::name_only)
      sqlite3_bind_text(ins.get(), 2, row.name.data(), static_cast<int>(row.name.size()),
                        SQLITE_TRANSIENT);
    else
      sqlite3_bind_value(ins.get(), 2, sqlite3_column_value(sel.get(), 1));
    if (sqlite3_column_type(sel.get(), 2) != SQLITE_NULL)
      sqlite3_bind_text(ins.get(), 3, row.save_path.data(), static_cast<int>(row.save_path.size()),
                        SQLITE_TRANSIENT);
    ok = sqlite3_step(ins.get()) == SQLITE_DONE;
  }
  // Both statements are finalized first, because SQLite will not drop a table that a running
  // SELECT still reads.
  sel.reset();
  ins.reset();
  ok = ok && exec("DROP TABLE TORRENTS") && exec("ALTER TABLE TORRENTS_TEXT RENAME TO TORRENTS") &&
       exec("COMMIT");
  if (!ok) {
    exec("ROLLBACK");
    return;
  }
  migrated_ = true;
}

// SQLite keeps only the latest error of a connection, so this must be called before any other call
// on db_.
db_result resume_db::failure(stage s) const { return {s, db_ ? sqlite3_errmsg(db_) : open_error_}; }

// A filled slot is reset and reused without looking at sql, so a slot must always be passed with
// the same text.
db_result resume_db::prepare(stmt_ptr& slot, char const* sql) {
  if (slot) {
    sqlite3_reset(slot.get());
    sqlite3_clear_bindings(slot.get());
    return {};
  }
  if (!db_) return failure(stage::prepare);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return failure(stage::prepare);
  }
  slot.reset(s);
  return {};
}

db_result resume_db::put(std::string_view key, std::span<char const> data,
                         std::int64_t saved_at_ms) {
  auto r = prepare(put_,
                   "INSERT OR REPLACE INTO TORRENTS (INFOHASH, RESUME, SAVE_PATH, SAVED_AT) "
                   "VALUES (?1, ?2, NULL, ?3)");
  if (!r.ok()) return r;
  auto* s = put_.get();
  // Empty data still needs a non-null pointer: a null one would bind NULL, which the NOT NULL on
  // RESUME rejects.
  if (sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_bind_blob(s, 2, data.empty() ? "" : data.data(), static_cast<int>(data.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_int64(s, 3, saved_at_ms) != SQLITE_OK)
    return failure(stage::bind);
  if (sqlite3_step(s) != SQLITE_DONE) return failure(stage::step);
  return {};
}

db_result resume_db::remove(std::string_view key) {
  auto r = prepare(remove_, "DELETE FROM TORRENTS WHERE INFOHASH = ?1");
  if (!r.ok()) return r;
  auto* s = remove_.get();
  if (sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return failure(stage::bind);
  if (sqlite3_step(s) != SQLITE_DONE) return failure(stage::step);
  return {};
}

// When from has no row the update matches nothing: the result is ok and a row already under to
// stays.
db_result resume_db::rekey(std::string_view from, std::string_view to) {
  auto r = prepare(rekey_, "UPDATE OR REPLACE TORRENTS SET INFOHASH = ?2 WHERE INFOHASH = ?1");
  if (!r.ok()) return r;
  auto* s = rekey_.get();
  if (sqlite3_bind_text(s, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_bind_text(s, 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
    return failure(stage::bind);
  if (sqlite3_step(s) != SQLITE_DONE) return failure(stage::step);
  return {};
}

// Leaves out untouched unless a row is found. A name-only row also succeeds and yields the bytes
// of its name.
db_result resume_db::get(std::string_view key, std::vector<char>& out) {
  auto r = prepare(get_, "SELECT RESUME FROM TORRENTS WHERE INFOHASH = ?1");
  if (!r.ok()) return r;
  auto* s = get_.get();
  if (sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return failure(stage::bind);
  int const rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return {stage::step, "no such row"};
  }
  if (rc != SQLITE_ROW) return failure(stage::step);
  out = column_bytes(s, 0);
  // The bytes are copied by now. Without the reset the statement would rest on its row and keep a
  // read transaction open.
  sqlite3_reset(s);
  return {};
}

bool resume_db::has(std::string_view key) {
  if (!prepare(has_, "SELECT 1 FROM TORRENTS WHERE INFOHASH = ?1").ok()) return false;
  auto* s = has_.get();
  if (sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return false;
  bool const found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_reset(s);
  return found;
}

// Each row lives only for its call of fn, which must copy what it keeps. The statement is local,
// so fn may use the keyed methods, but a row it writes may or may not turn up later in the scan.
db_result resume_db::for_each(std::function<void(stored_row const&)> const& fn) {
  stmt_ptr s;
  auto r = prepare(s, "SELECT INFOHASH, RESUME, SAVE_PATH, SAVED_AT FROM TORRENTS");
  if (!r.ok()) return r;
  for (;;) {
    int const rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return failure(stage::step);
    fn(read_row(s.get()));
  }
}

// Only the outermost batch opens a transaction. With two nested, the depth goes 0 to 1 (BEGIN), 1
// to 2, back to 1, then to 0 (COMMIT). If BEGIN fails, each write commits by itself. The batch
// must end before its resume_db does.
resume_db::batch::batch(resume_db& db) : db_(&db) {
  if (db_->batch_depth_++ == 0) began_ = db_->exec("BEGIN");
}

resume_db::batch::~batch() {
  if (--db_->batch_depth_ == 0 && began_) {
    // A failed COMMIT can leave the transaction open; the rollback closes it and drops the whole
    // batch, including writes that had returned ok.
    if (!db_->exec("COMMIT")) db_->exec("ROLLBACK");
  }
}

}  // namespace velmora::resume
