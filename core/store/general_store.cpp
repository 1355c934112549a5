/*
 * Keeps named integers, strings and resources in one SQLite file, spread over the tables store,
 * int_store and string_store. Keys that is_web_store_key accepts live in store as text or blobs; a
 * row still found for them in the other two tables is moved over when read and deleted when the
 * key is written. Deferred strings wait in the map deferred_, which the typed getters consult
 * before the tables, until a flush writes them. Getters and putters take mutex_ and then call
 * helpers that expect it to be held. Without an open database the getters return their default and
 * writes do nothing; SQL errors are logged.
 */
#include "core/store/general_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store/store_keys.hpp"

namespace velmora {

using velmora::store_sql::statement;
using velmora::store_sql::transaction;

namespace {

char const* const select_int_sql = "SELECT data FROM int_store WHERE path = ?";
char const* const select_string_sql = "SELECT data FROM string_store WHERE path = ?";
char const* const select_store_sql = "SELECT data FROM store WHERE path = ?";
char const* const delete_int_sql = "DELETE FROM int_store WHERE path = ?";
char const* const delete_string_sql = "DELETE FROM string_store WHERE path = ?";

// Text values end at their first zero byte, as C strings would.
std::string cut_at_zero(std::string s) {
  // Keeps what precedes the first zero: the five bytes a, b, 0, c, d become "ab". Text without a
  // zero byte passes through unchanged.
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

// Accepts a whole decimal number that fits 32 bits, and nothing else: "-7" gives -7, while "",
// "+5", " 5", "12abc" (the parse stops before the end) and "2147483648" (out of range) give
// nullopt, which callers turn into their default.
std::optional<std::int32_t> parse_int(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Creates the file private before SQLite opens it; SQLite gives its journal
// files the database file's mode.
void make_private(std::string const& path) {
  // There is no O_TRUNC, so an existing database keeps its content. The mode given here applies
  // only to a file being created, hence the fchmod below, which also narrows an existing file, say
  // from 0644 to 0600. O_NOFOLLOW makes the open fail when the last path component is a symbolic
  // link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite's own open reports the problem
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

general_store::general_store(velmora::auth_interface* auth, std::shared_ptr<spdlog::logger> log,
                             std::string const& db_path)
    : auth_(auth), log_(std::move(log)) {
  open(db_path);
}

// Writes the deferred strings while db_ is still open; they exist only in memory, so they would be
// lost with the object otherwise.
general_store::~general_store() {
  std::lock_guard lock(mutex_);
  flush_deferred_locked();
}

void general_store::open(std::string const& db_path) {
  // Has to come before SQLite opens the file: on POSIX, closing any descriptor of a file drops the
  // locks the process holds on it, including those of an open SQLite connection.
  make_private(db_path);
  sqlite3* raw = nullptr;
  int const rc =
      sqlite3_open_v2(db_path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  velmora::store_sql::db_ptr db(raw);  // closed on every path, also on failure
  if (rc != SQLITE_OK) {
    if (log_) log_->error("Failed to open storage db: {} ({})", sqlite3_errstr(rc), rc);
    return;
  }
  // Set only after a successful open, so a null db_ is the sign of "no database" that the other
  // methods test.
  db_ = std::move(db);
  prepare_schema();
}

void general_store::prepare_schema() {
  std::lock_guard lock(mutex_);
  sqlite3* db = db_.get();
  sqlite3_busy_timeout(db, 512);
  // Torrents are added by the thousand, each with a store write: without a
  // sync per commit they cost microseconds. A crash keeps the file whole;
  // power loss may cost the last commits.
  velmora::store_sql::exec(db, "PRAGMA journal_mode=WAL");
  velmora::store_sql::exec(db, "PRAGMA synchronous=NORMAL");
  for (char const* sql : {
           "CREATE TABLE IF NOT EXISTS store (path TEXT PRIMARY KEY, data BLOB NOT NULL)",
           "CREATE TABLE IF NOT EXISTS int_store (path TEXT PRIMARY KEY, data INTEGER NOT NULL)",
           "CREATE TABLE IF NOT EXISTS string_store (path TEXT PRIMARY KEY, data TEXT NOT NULL)",
       }) {
    if (velmora::store_sql::exec(db, sql) != SQLITE_OK) log_db_error("Failed to create table: {}");
  }

  // Stays -1 when the version can't be read, which skips the migration just as an already migrated
  // file does. The inner block ends the query before the migration's transaction begins.
  std::int64_t version = -1;
  {
    statement s(db, "PRAGMA user_version");
    if (s.ok() && s.step() == SQLITE_ROW) version = s.column_int(0);
  }
  // 0 is SQLite's value for a file that never set a version, so a new file passes through here
  // too: the table was created above without content_type and gains it now. The column and the
  // version change share one transaction, because a column added without the new version would
  // make the next start fail on a duplicate column.
  if (version != 0) return;
  transaction t(db);
  if (!t.begun() ||
      velmora::store_sql::exec(db, "ALTER TABLE store ADD COLUMN content_type TEXT DEFAULT NULL") !=
          SQLITE_OK ||
      velmora::store_sql::exec(db, "PRAGMA user_version = 1") != SQLITE_OK || !t.commit())
    log_db_error("Failed to migrate storage db: {}");
}

bool general_store::has_database() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

// The message text is a runtime format string with one {} for SQLite's error. That error belongs
// to the connection's latest call, so log before making another SQLite call on it.
void general_store::log_db_error(char const* fmt) const {
  if (log_) log_->error(fmt::runtime(fmt), sqlite3_errmsg(db_.get()));
}

// --- reads ---

template <class Reader>
general_store::lookup general_store::select_one(char const* sql, std::string_view path,
                                                Reader&& read) {
  // Path is the primary key of each table, so a single step is enough. The reader runs only when a
  // row exists; for missing and failed the caller's output stays as it was.
  statement s(db_.get(), sql);
  if (!s.ok()) {
    log_db_error("Failed to prepare get statement: {}");
    return lookup::failed;
  }
  if (!s.bind_text(1, path)) {
    log_db_error("Failed bind storage path: {}");
    return lookup::failed;
  }
  switch (s.step()) {
    case SQLITE_ROW: read(s); return lookup::found;
    case SQLITE_DONE: return lookup::missing;
    default: log_db_error("Failed to get stored resource: {}"); return lookup::failed;
  }
}

general_store::lookup general_store::select_text(char const* sql, std::string_view path,
                                                 std::string& out) {
  return select_one(sql, path, [&](statement& s) { out = s.column_bytes(0); });
}

general_store::lookup general_store::read_web_text(std::string_view path, char const* legacy_select,
                                                   char const* legacy_delete, std::string& out) {
  lookup r = select_text(select_store_sql, path, out);
  // Only a clean "missing" leads to the older table. After a failed read, falling back could
  // return an outdated value although store holds a newer one.
  if (r != lookup::missing) return r;
  r = select_text(legacy_select, path, out);
  // A failed move is only logged: the value is still returned, and the next read finds the old row
  // and tries again.
  if (r == lookup::found) adopt_legacy(path, out, legacy_delete);
  return r;
}

// Moves a value an older version kept outside `store` into it, so the web UI
// sees it too and a later delete through the web UI cannot bring it back.
void general_store::adopt_legacy(std::string_view path, std::string_view value,
                                 char const* legacy_delete) {
  transaction t(db_.get());
  // OR IGNORE lets a row already in store win. The step still reports done in that case, so the
  // old row is deleted either way.
  statement ins(db_.get(), "INSERT OR IGNORE INTO store (path, data) VALUES (?, ?)");
  statement del(db_.get(), legacy_delete);
  if (!t.begun() || !ins.ok() || !del.ok() || !ins.bind_text(1, path) || !ins.bind_text(2, value) ||
      ins.step() != SQLITE_DONE || !del.bind_text(1, path) || del.step() != SQLITE_DONE ||
      !t.commit())
    log_db_error("Failed to move stored value: {}");
}

// Returns a copy, which callers may move from without disturbing the map. nullopt means nothing is
// pending, as distinct from a pending empty string.
std::optional<std::string> general_store::deferred_value(std::string_view path) const {
  auto const it = deferred_.find(path);
  if (it == deferred_.end()) return std::nullopt;
  return it->second;
}

std::int32_t general_store::get_int(std::string_view path, std::int32_t def) {
  std::lock_guard lock(mutex_);
  if (!db_) return def;
  // A pending string decides the result alone: "42" reads as 42 and "abc" as def, without a look
  // at the tables.
  if (auto v = deferred_value(path)) return parse_int(cut_at_zero(std::move(*v))).value_or(def);
  if (velmora::is_web_store_key(path)) {
    std::string text;
    lookup r = select_text(select_store_sql, path, text);
    // Text in store that is not a number also gives def; int_store is asked only when store has no
    // row.
    if (r == lookup::found) return parse_int(cut_at_zero(std::move(text))).value_or(def);
    if (r == lookup::failed) return def;
    std::int64_t v = 0;
    r = select_one(select_int_sql, path, [&](statement& s) { v = s.column_int(0); });
    if (r != lookup::found) return def;
    auto const value = static_cast<std::int32_t>(v);
    // The moved integer becomes decimal text, the form put_int writes for these keys and the
    // branch above parses.
    adopt_legacy(path, std::to_string(value), delete_int_sql);
    return value;
  }
  std::int64_t v = 0;
  if (select_one(select_int_sql, path, [&](statement& s) { v = s.column_int(0); }) != lookup::found)
    return def;
  return static_cast<std::int32_t>(v);
}

std::string general_store::get_string(std::string_view path, std::string_view def) {
  std::lock_guard lock(mutex_);
  if (!db_) return std::string(def);
  if (auto v = deferred_value(path)) return cut_at_zero(std::move(*v));
  std::string out;
  lookup const r = velmora::is_web_store_key(path)
                       ? read_web_text(path, select_string_sql, delete_string_sql, out)
                       : select_text(select_string_sql, path, out);
  return r == lookup::found ? cut_at_zero(std::move(out)) : std::string(def);
}

std::string general_store::get_blob(std::string_view path, std::string_view def) {
  std::lock_guard lock(mutex_);
  if (!db_) return std::string(def);
  if (auto v = deferred_value(path)) return cut_at_zero(std::move(*v));
  std::string out;
  // For web store keys this reads exactly as get_string does. Other keys differ: blobs are in
  // store, strings in string_store.
  lookup const r = velmora::is_web_store_key(path)
                       ? read_web_text(path, select_string_sql, delete_string_sql, out)
                       : select_text(select_store_sql, path, out);
  return r == lookup::found ? cut_at_zero(std::move(out)) : std::string(def);
}

general_store::lookup general_store::get_resource(std::string_view path, resource& out) {
  std::lock_guard lock(mutex_);
  if (!db_) return lookup::failed;
  // The query below sees only the tables, so pending strings must be written first. This flushes
  // the whole map, not just this path.
  flush_deferred_locked();
  lookup r =
      select_one("SELECT data, content_type FROM store WHERE path = ?", path, [&](statement& s) {
        out.data = s.column_bytes(0);
        out.content_type = s.column_is_null(1) ? std::string() : cut_at_zero(s.column_bytes(1));
      });
  if (r != lookup::missing) return r;
  // A value an older version kept as a string under this key.
  std::string legacy;
  // Looks in string_store only; an integer left in int_store is not found here.
  r = select_text(select_string_sql, path, legacy);
  if (r == lookup::found) {
    adopt_legacy(path, legacy, delete_string_sql);
    out.data = cut_at_zero(std::move(legacy));
    out.content_type.clear();
  }
  return r;
}

// --- writes ---

bool general_store::write_plain(char const* sql, std::string_view path, std::string_view text_value,
                                std::optional<std::int64_t> int_value, char const* bind_msg,
                                char const* step_msg) {
  statement s(db_.get(), sql);
  if (!s.ok()) {
    log_db_error("Failed to prepare put statement: {}");
    return false;
  }
  if (!s.bind_text(1, path)) {
    log_db_error("Failed bind storage path: {}");
    return false;
  }
  // A present int_value decides the binding and text_value is then ignored; put_int passes an
  // empty one. The statement has to match, with the path first and the value second.
  if (!(int_value ? s.bind_int(2, *int_value) : s.bind_text(2, text_value))) {
    log_db_error(bind_msg);
    return false;
  }
  if (s.step() != SQLITE_DONE) {
    log_db_error(step_msg);
    return false;
  }
  return true;
}

// Deletes the key from both older tables. A table without the key still steps to done, so false
// means a real error. Callers run this inside their own transaction, before its commit.
bool general_store::retire_legacy(std::string_view path, char const* step_msg) {
  for (char const* sql : {delete_string_sql, delete_int_sql}) {
    statement s(db_.get(), sql);
    if (!s.ok() || !s.bind_text(1, path) || s.step() != SQLITE_DONE) {
      log_db_error(step_msg);
      return false;
    }
  }
  return true;
}

bool general_store::write_web(std::string_view path, std::span<char const> data, bool as_blob,
                              std::optional<std::string_view> content_type, bool bind_content_type,
                              char const* bind_msg, char const* step_msg) {
  transaction t(db_.get());
  if (!t.begun()) {
    log_db_error(step_msg);
    return false;
  }
  // REPLACE removes the old row before inserting, so the short form does not preserve an earlier
  // content type: after a resource stored as "text/css", a put_string to the same path leaves
  // content_type NULL.
  statement s(db_.get(),
              bind_content_type
                  ? "INSERT OR REPLACE INTO store (path, data, content_type) VALUES (?, ?, ?)"
                  : "INSERT OR REPLACE INTO store (path, data) VALUES (?, ?)");
  if (!s.ok()) {
    log_db_error("Failed to prepare put statement: {}");
    return false;
  }
  if (!s.bind_text(1, path)) {
    log_db_error("Failed bind storage path: {}");
    return false;
  }
  bool const bound =
      as_blob ? s.bind_blob(2, data) : s.bind_text(2, std::string_view(data.data(), data.size()));
  if (!bound) {
    log_db_error(bind_msg);
    return false;
  }
  if (bind_content_type && !(content_type ? s.bind_text(3, *content_type) : s.bind_null(3))) {
    log_db_error("Failed bind content-type: {}");
    return false;
  }
  if (s.step() != SQLITE_DONE) {
    log_db_error(step_msg);
    return false;
  }
  // Belongs to the same transaction as the insert, so the new row and the removal of the older
  // copies take effect together at the commit.
  if (!retire_legacy(path, step_msg)) return false;
  if (!t.commit()) {
    log_db_error(step_msg);
    return false;
  }
  return true;
}

void general_store::put_int(std::string_view path, std::int32_t value) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  // A direct write is newer than a pending string for this path; left in the map, the older string
  // would hide the new value from the getters and overwrite it at the next flush.
  deferred_.erase(std::string(path));
  if (velmora::is_web_store_key(path)) {
    std::string const text = std::to_string(value);
    write_web(path, text, false, std::nullopt, false, "Failed bind data int: {}",
              "Failed to store int: {}");
    return;
  }
  write_plain("INSERT OR REPLACE INTO int_store (path, data) VALUES (?, ?)", path, {}, value,
              "Failed bind data int: {}", "Failed to store int: {}");
}

void general_store::put_string(std::string_view path, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  deferred_.erase(std::string(path));
  write_string(path, value);
}

// Leaves deferred_ alone and takes no lock, so that put_string and the flush can share it with
// mutex_ held.
void general_store::write_string(std::string_view path, std::string_view value) {
  if (velmora::is_web_store_key(path)) {
    write_web(path, value, false, std::nullopt, false, "Failed bind data string: {}",
              "Failed to store string: {}");
    return;
  }
  write_plain("INSERT OR REPLACE INTO string_store (path, data) VALUES (?, ?)", path, value,
              std::nullopt, "Failed bind data string: {}", "Failed to store string: {}");
}

void general_store::put_blob(std::string_view path, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  deferred_.erase(std::string(path));
  // These keys are stored as text, just as put_string stores them. Other keys go to store without
  // touching the older tables.
  if (velmora::is_web_store_key(path)) {
    write_web(path, value, false, std::nullopt, false, "Failed bind data string: {}",
              "Failed to store string: {}");
    return;
  }
  write_plain("INSERT OR REPLACE INTO store (path, data) VALUES (?, ?)", path, value, std::nullopt,
              "Failed bind data string: {}", "Failed to store string: {}");
}

bool general_store::put_resource(std::string_view path, std::span<char const> data,
                                 std::optional<std::string_view> content_type) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  deferred_.erase(std::string(path));
  return write_web(path, data, true, content_type, true, "Failed bind data blob: {}",
                   "Failed to put resource: {}");
}

// Leaves out the given path so that a replacement is not counted beside the row it replaces. With
// no matching rows SUM is NULL, which COALESCE turns into 0; nullopt is returned only on a query
// error.
std::optional<std::uint64_t> general_store::web_bytes_locked(std::string_view except) {
  // LIKE compares ASCII letters without regard to case, as is_web_store_key
  // does; text values count in bytes, not characters.
  statement s(db_.get(),
              "SELECT COALESCE(SUM(length(CAST(data AS BLOB))), 0) FROM store "
              "WHERE path LIKE '/store%' AND path <> ?");
  if (!s.ok() || !s.bind_text(1, except) || s.step() != SQLITE_ROW) {
    log_db_error("Failed to measure stored resources: {}");
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s.column_int(0), 0));
}

std::optional<std::uint64_t> general_store::web_resource_bytes(std::string_view except) {
  std::lock_guard lock(mutex_);
  if (!db_) return std::nullopt;
  return web_bytes_locked(except);
}

general_store::put_outcome general_store::put_resource_within(
    std::string_view path, std::span<char const> data, std::optional<std::string_view> content_type,
    std::uint64_t total_cap) {
  std::lock_guard lock(mutex_);
  if (!db_) return put_outcome::failed;
  // Measured and written under one lock, so no other thread's write through this object can slip
  // in between and use up the room.
  auto const others = web_bytes_locked(path);
  if (!others) return put_outcome::failed;
  // The size test comes first because the subtraction is unsigned and would wrap. With a cap of
  // 100 and 30 new bytes, the others may take up to 70: 70 is stored, 71 is over the cap.
  if (data.size() > total_cap || *others > total_cap - data.size()) return put_outcome::over_cap;
  return write_web(path, data, true, content_type, true, "Failed bind data blob: {}",
                   "Failed to put resource: {}")
             ? put_outcome::stored
             : put_outcome::failed;
}

// Deleting a path that has no row succeeds and returns true; false means no database or an SQL
// error.
bool general_store::delete_resource(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  // Otherwise the next flush would write the pending string and bring the deleted key back.
  deferred_.erase(std::string(path));
  transaction t(db_.get());
  if (!t.begun()) {
    log_db_error("Failed to delete resource: {}");
    return false;
  }
  statement s(db_.get(), "DELETE FROM store WHERE path = ?");
  if (!s.ok()) {
    log_db_error("Failed to prepare delete statement: {}");
    return false;
  }
  if (!s.bind_text(1, path)) {
    log_db_error("Failed bind storage path: {}");
    return false;
  }
  if (s.step() != SQLITE_DONE) {
    log_db_error("Failed to delete resource: {}");
    return false;
  }
  // A value an older version kept elsewhere under this key must not come back.
  if (!retire_legacy(path, "Failed to delete resource: {}")) return false;
  if (!t.commit()) {
    log_db_error("Failed to delete resource: {}");
    return false;
  }
  return true;
}

// --- coalesced writes ---

void general_store::put_string_deferred(std::string_view path, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  // The latest value replaces an earlier pending one, so ten calls for one path between flushes
  // cost a single database write.
  deferred_.insert_or_assign(std::string(path), std::string(value));
}

void general_store::flush_deferred() {
  std::lock_guard lock(mutex_);
  flush_deferred_locked();
}

void general_store::flush_deferred_locked() {
  if (!db_) return;
  // Takes the whole batch out of the map; the clear() gives the moved-from map a defined empty
  // state. A write that fails below is logged and not queued again.
  auto pending = std::move(deferred_);
  deferred_.clear();
  for (auto const& [path, value] : pending) write_string(path, value);
}

}  // namespace velmora
