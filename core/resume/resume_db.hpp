#pragma once
// The SQLite file behind the resume store ("resume.dat"), table TORRENTS:
//   INFOHASH  40 lowercase hex digits (TEXT), the torrent key
//   RESUME    bencoded resume data (BLOB), or, in rows written by older
//             versions for torrents without metadata, the torrent's name (TEXT)
//   SAVE_PATH the save path of such a name-only row (TEXT), else NULL
//   SAVED_AT  when the row's resume data was asked for, in milliseconds
//             since the Unix epoch (INTEGER); NULL in rows of older versions
// Older files declared INFOHASH and SAVE_PATH as STRING, which SQLite treats
// as numeric: an all-digit key or a path like "1e5" was turned into a number.
// Such files are rebuilt once with TEXT columns (keys of resume rows are
// recovered from their resume data). Every statement binds its values.
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::resume {

// Where a statement failed; the store words its log lines from it.
enum class stage { none, prepare, bind, step };

struct db_result {
  stage failed = stage::none;
  std::string message;  // SQLite's message when failed
  bool ok() const { return failed == stage::none; }
};

// "prepare", "bind", "step"
char const* stage_name(stage s);

struct stored_row {
  enum class kind { resume_data, name_only, other };
  kind type = kind::other;
  std::string key;  // INFOHASH as text
  bool key_is_text = false;
  std::vector<char> data;                // RESUME bytes of a resume_data row
  std::string name;                      // RESUME text of a name_only row
  std::string save_path;                 // SAVE_PATH as text, empty when NULL
  std::optional<std::int64_t> saved_at;  // SAVED_AT, nullopt when NULL
};

class resume_db {
 public:
  // Opens (creates 0600 when missing) and prepares the table. On failure
  // is_open() is false and open_error() holds SQLite's message; every later
  // call then fails with that message.
  explicit resume_db(std::string path);
  ~resume_db();
  resume_db(resume_db const&) = delete;
  resume_db& operator=(resume_db const&) = delete;

  bool is_open() const { return db_ != nullptr; }
  std::string const& open_error() const { return open_error_; }
  std::string const& path() const { return path_; }
  // Whether an older file with numeric columns was rebuilt at open.
  bool migrated() const { return migrated_; }

  // Insert or replace the row of key with resume data (SAVE_PATH NULL),
  // saved_at_ms the time the data stands for (ms since the Unix epoch).
  db_result put(std::string_view key, std::span<char const> data, std::int64_t saved_at_ms);
  // Whether key has a row (false on failure too).
  bool has(std::string_view key);
  // Deletes the row of key (no row is not an error).
  db_result remove(std::string_view key);
  // Moves a row to a new key (replacing a row already there).
  db_result rekey(std::string_view from, std::string_view to);
  // The RESUME bytes of key's row; stage::step when there is no row.
  db_result get(std::string_view key, std::vector<char>& out);
  // Every row, in no particular order.
  db_result for_each(std::function<void(stored_row const&)> const& fn);

  // Groups the writes made while it lives into one transaction.
  class batch {
   public:
    explicit batch(resume_db& db);
    ~batch();
    batch(batch const&) = delete;
    batch& operator=(batch const&) = delete;

   private:
    resume_db* db_;
    bool began_ = false;
  };

 private:
  struct stmt_deleter {
    void operator()(sqlite3_stmt* s) const;
  };
  using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_deleter>;

  db_result prepare(stmt_ptr& slot, char const* sql);
  db_result failure(stage s) const;
  bool exec(char const* sql);
  void create_schema();
  bool needs_text_columns();
  void rebuild_with_text_columns();

  std::string path_;
  std::string open_error_;
  sqlite3* db_ = nullptr;
  bool migrated_ = false;
  int batch_depth_ = 0;
  stmt_ptr put_, remove_, rekey_, get_, has_;
};

}  // namespace velmora::resume
