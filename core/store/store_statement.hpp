#pragma once
// Small RAII wrappers over the SQLite C API for the general store: a prepared
// statement that is finalized on every path, with bound values only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace velmora::store_sql {

struct db_closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

class statement {
 public:
  statement(sqlite3* db, std::string_view sql);
  statement(statement const&) = delete;
  statement& operator=(statement const&) = delete;

  // False when preparing failed (sqlite3_errmsg of the connection says why).
  bool ok() const { return stmt_ != nullptr; }

  // Each returns true on success. Indices start at 1.
  bool bind_text(int index, std::string_view text);
  bool bind_int(int index, std::int64_t value);
  bool bind_blob(int index, std::span<char const> bytes);
  bool bind_null(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  // Column readers for the current row.
  std::int64_t column_int(int col) const;
  bool column_is_null(int col) const;
  // The column's bytes, whole (a text value keeps any zero bytes inside).
  std::string column_bytes(int col) const;

 private:
  struct finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, finalizer> stmt_;
};

// Runs SQL without parameters; returns the SQLite result code.
int exec(sqlite3* db, char const* sql);

// BEGIN IMMEDIATE at construction; rolled back at destruction unless
// commit() succeeded.
class transaction {
 public:
  explicit transaction(sqlite3* db);
  ~transaction();
  transaction(transaction const&) = delete;
  transaction& operator=(transaction const&) = delete;

  bool begun() const { return begun_; }
  bool commit();

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

}  // namespace velmora::store_sql
