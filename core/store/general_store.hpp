#pragma once
// The general key-value store in the SQLite database "store.dat": integers,
// strings and text blobs by path-like key. Keys beginning with "/store" (any
// letter case) live in the table `store` whatever their type, because the web
// UI reads and writes that table over HTTP; values an older version kept in
// `string_store` or `int_store` under such keys are still found, and move to
// `store` when first read.
//
// One connection serves the main thread, the engine's network thread, the
// core's own threads and the server's workers: every use of it holds mutex_.
// The database runs in WAL mode without a sync per commit, so a write costs
// no disk flush on the caller's thread; a crash keeps the file whole.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "core/store/general_store_interface.hpp"
#include "core/store/store_statement.hpp"

namespace velmora {

class auth_interface;

class general_store : public general_store_interface {
 public:
  // Opens db_path for reading and writing (created 0600 when missing) and
  // prepares the schema. A database that cannot be opened is logged once; the
  // store then answers every get with its default and stores nothing.
  // auth is kept for the "/store" HTTP face; it may be null.
  general_store(velmora::auth_interface* auth, std::shared_ptr<spdlog::logger> log,
                std::string const& db_path);
  ~general_store() override;
  general_store(general_store const&) = delete;
  general_store& operator=(general_store const&) = delete;

  void put_int(std::string_view path, std::int32_t value) override;
  void put_string(std::string_view path, std::string_view value) override;
  std::int32_t get_int(std::string_view path, std::int32_t def) override;
  std::string get_string(std::string_view path, std::string_view def) override;
  std::string get_blob(std::string_view path, std::string_view def) override;
  void put_blob(std::string_view path, std::string_view value) override;

  // --- Coalesced writes, for values rewritten in bursts (one per added torrent). ---

  // Keeps value as the string stored under path, to be written by the next
  // flush_deferred(): reads see it at once, a burst of writes to one key
  // becomes one row write. A direct write or delete of the key drops it.
  // Any thread.
  void put_string_deferred(std::string_view path, std::string_view value);
  // Writes the kept values. Called about once a second
  // and at stop; the destructor flushes too. Any thread.
  void flush_deferred();

  // --- What the "/store" HTTP face needs (rows of the table `store`). ---

  enum class lookup { found, missing, failed };
  struct resource {
    std::string data;          // every stored byte
    std::string content_type;  // empty when none was stored
  };
  // found: out holds the row; missing: no such key; failed: logged.
  lookup get_resource(std::string_view path, resource& out);
  // Inserts or replaces the row; no content type stores NULL. An empty value
  // is stored as an empty value. Returns false (logged) when nothing was stored.
  bool put_resource(std::string_view path, std::span<char const> data,
                    std::optional<std::string_view> content_type);
  // Removes the key (true also when it did not exist); false (logged) on failure.
  bool delete_resource(std::string_view path);

  // The bytes of data the rows of "/store" keys hold together, without the
  // row of `except` (the one a write to that key replaces); none (logged)
  // when the database cannot say.
  std::optional<std::uint64_t> web_resource_bytes(std::string_view except);
  enum class put_outcome { stored, over_cap, failed };
  // put_resource, unless the rows of "/store" keys would then hold more than
  // total_cap bytes of data: then over_cap and nothing is stored. The check
  // and the write happen under one hold of the connection.
  put_outcome put_resource_within(std::string_view path, std::span<char const> data,
                                  std::optional<std::string_view> content_type,
                                  std::uint64_t total_cap);

  bool has_database() const;
  velmora::auth_interface* auth() const { return auth_; }
  std::shared_ptr<spdlog::logger> const& logger() const { return log_; }

 private:
  void open(std::string const& db_path);
  void prepare_schema();

  // All below run with mutex_ held and db_ set.
  template <class Reader>
  lookup select_one(char const* sql, std::string_view path, Reader&& read);
  lookup select_text(char const* sql, std::string_view path, std::string& out);
  // Reads a "/store" key from `store`, else from the legacy table (moving it).
  lookup read_web_text(std::string_view path, char const* legacy_select, char const* legacy_delete,
                       std::string& out);
  void adopt_legacy(std::string_view path, std::string_view value, char const* legacy_delete);
  bool write_plain(char const* sql, std::string_view path, std::string_view text_value,
                   std::optional<std::int64_t> int_value, char const* bind_msg,
                   char const* step_msg);
  bool write_web(std::string_view path, std::span<char const> data, bool as_blob,
                 std::optional<std::string_view> content_type, bool bind_content_type,
                 char const* bind_msg, char const* step_msg);
  bool retire_legacy(std::string_view path, char const* step_msg);
  std::optional<std::uint64_t> web_bytes_locked(std::string_view except);

  // The kept value of path, if any (mutex_ held).
  std::optional<std::string> deferred_value(std::string_view path) const;
  void flush_deferred_locked();
  // put_string's write (mutex_ held, db_ set).
  void write_string(std::string_view path, std::string_view value);

  // Logs fmt at error level with the connection's last SQLite message.
  void log_db_error(char const* fmt) const;

  velmora::auth_interface* auth_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;  // guards db_ (the connection and its last error) and deferred_
  velmora::store_sql::db_ptr db_;
  std::map<std::string, std::string, std::less<>> deferred_;  // path -> string value
};

}  // namespace velmora
