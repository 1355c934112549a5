/*
 * Carries one SQL statement from prepare through bind and step to column reads, and groups writes
 * in a transaction. Errors come back as results, so callers test ok() before binding and begun()
 * before writing. Columns hold a row only after step() returned SQLITE_ROW.
 */
#include "core/store/store_statement.hpp"

#include <climits>

namespace velmora::store_sql {

statement::statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (db != nullptr && sql.size() < INT_MAX &&
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) == SQLITE_OK)
    stmt_.reset(s);
  else
    sqlite3_finalize(s);
}

bool statement::bind_text(int index, std::string_view text) {
  // The length is passed as an int; a larger size could turn negative, which SQLite takes as "read
  // up to the zero byte".
  if (text.size() > INT_MAX) return false;
  // SQLITE_TRANSIENT: SQLite copies, so the caller's buffer may go away.
  return sqlite3_bind_text(stmt_.get(), index, text.empty() ? "" : text.data(),
                           static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool statement::bind_int(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_.get(), index, value) == SQLITE_OK;
}

bool statement::bind_blob(int index, std::span<char const> bytes) {
  if (bytes.size() > INT_MAX) return false;
  // An empty value is a zero-length blob, not NULL.
  static char const empty = 0;
  // A null pointer would bind NULL whatever the length, and an empty span may carry one.
  return sqlite3_bind_blob(stmt_.get(), index, bytes.empty() ? &empty : bytes.data(),
                           static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool statement::bind_null(int index) { return sqlite3_bind_null(stmt_.get(), index) == SQLITE_OK; }

int statement::step() { return sqlite3_step(stmt_.get()); }

std::int64_t statement::column_int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

bool statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

std::string statement::column_bytes(int col) const {
  // Ask for the blob first, then its size, as SQLite's documentation orders it.
  auto const* p = static_cast<char const*>(sqlite3_column_blob(stmt_.get(), col));
  int const n = sqlite3_column_bytes(stmt_.get(), col);
  // NULL and a zero-length value both end here as an empty string; column_is_null() tells them
  // apart.
  if (p == nullptr || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

int exec(sqlite3* db, char const* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

transaction::transaction(sqlite3* db) : db_(db) {
  // Takes the write lock now, not at the first write. Inside an open transaction BEGIN fails, so
  // the destructor leaves the outer one alone.
  begun_ = exec(db_, "BEGIN IMMEDIATE") == SQLITE_OK;
}

transaction::~transaction() {
  if (begun_ && !done_) exec(db_, "ROLLBACK");
}

bool transaction::commit() {
  if (!begun_ || done_) return false;
  // A failed COMMIT keeps done_ false, so the destructor still rolls back.
  done_ = exec(db_, "COMMIT") == SQLITE_OK;
  return done_;
}

}  // namespace velmora::store_sql
