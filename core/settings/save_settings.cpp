#include "core/settings/save_settings.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/config.hpp"
#include "core/engine/engine_adapter.hpp"
#include "core/settings/settings_file.hpp"

namespace velmora {
namespace {

std::string backup_path(std::string const& path) { return path + ".bak"; }

bool is_protected(char const* name) {
  return name != nullptr && std::string_view(name) == velmora::protected_setting_name;
}

}  // namespace

// A decoded file; root refers into buffer.
struct save_settings::parsed_file {
  std::string buffer;
  lt::bdecode_node root;
};

// --- periodic_save ----------------------------------------------------------

save_settings::periodic_save::periodic_save(save_settings& owner,
                                            std::shared_ptr<std::recursive_mutex> mutex)
    : periodic_operation(std::move(mutex)),
      owner_(owner),
      delay_(velmora::current_config().settings_save_delay) {}

save_settings::periodic_save::~periodic_save() { stop(); }

save_settings::periodic_save::reading save_settings::periodic_save::now() const {
  using std::chrono::microseconds;
  auto const t = std::chrono::time_point_cast<microseconds>(clock_ ? clock_() : clock::now());
  auto const step =
      std::chrono::duration_cast<microseconds>(std::max(interval(), std::chrono::milliseconds(1)));
  return t - t.time_since_epoch() % step;
}

void save_settings::periodic_save::set_clock(std::function<clock::time_point()> now) {
  std::lock_guard lock(mutex());
  clock_ = std::move(now);
}

void save_settings::periodic_save::request() {
  std::lock_guard lock(mutex());
  if (pending_) {
    log("Save already requested");
    return;
  }
  pending_ = true;
  request_time_ = now();
  log("Save requested");
}

void save_settings::periodic_save::cancel() {
  std::lock_guard lock(mutex());
  pending_ = false;
  request_time_.reset();
  log("Pending save canceled");
}

void save_settings::periodic_save::run_once() {
  {
    std::lock_guard lock(mutex());
    if (!pending_ || !request_time_) return;
    auto const elapsed = now() - *request_time_;
    // A wall clock set back must not hold the save off for as long.
    bool const due = elapsed > delay_ || elapsed.count() < 0;
    if (!due) return;
  }
  log("Fulfilling pending save");
  std::error_code ec;
  static_cast<save_settings_interface&>(owner_).save(ec);
  if (ec) {
    log("Pending save failed");
    return;
  }
  // The save dropped the request it fulfilled. A request still pending came
  // from a change the save did not cover; it stays for the next check.
  log("Pending save fulfilled");
}

// --- save_settings ----------------------------------------------------------

save_settings::save_settings(lt::session& ses, std::string path)
    : session_(ses),
      path_(std::move(path)),
      secret_(velmora::protected_secret_path(path_)),
      mutex_(std::make_shared<std::recursive_mutex>()),
      periodic_(*this, mutex_) {}

save_settings::~save_settings() {
  // Before any member goes: a pass may be using them.
  periodic_.stop();
}

void save_settings::set_logger(std::shared_ptr<periodic_operation::logger> l) {
  periodic_.set_logger(std::move(l));
}

void save_settings::set_int_callback(int_callback cb) {
  std::lock_guard lock(*mutex_);
  int_callback_ = std::move(cb);
}

void save_settings::set_str_callback(str_callback cb) {
  std::lock_guard lock(*mutex_);
  str_callback_ = std::move(cb);
}

void save_settings::set_int(char const* name, std::int64_t value) {
  if (name == nullptr) return;
  std::string key(name);
  int_callback cb;
  {
    std::lock_guard lock(*mutex_);
    ints_[key] = value;
    ++changes_;
    periodic_.request();
    cb = int_callback_;
  }
  if (cb) cb(key, value);
}

void save_settings::set_str(char const* name, std::string const& value) {
  if (name == nullptr) return;
  std::string key(name);
  str_callback cb;
  if (is_protected(name)) {
    // Kept in its own file, never in the settings file; a failed write keeps
    // the old value (nothing else to do with it: nobody may see the value).
    (void)secret_.store(value);
    std::lock_guard lock(*mutex_);
    cb = str_callback_;
  } else {
    std::lock_guard lock(*mutex_);
    strs_[key] = value;
    ++changes_;
    periodic_.request();
    cb = str_callback_;
  }
  if (cb) cb(key, value);
}

void save_settings::set_many(std::span<setting_value const> values) {
  int_callback int_cb;
  str_callback str_cb;
  {
    std::lock_guard lock(*mutex_);
    bool changed = false;
    for (auto const& v : values) {
      if (v.name == nullptr) continue;
      if (is_protected(v.name)) {
        if (auto const* text = std::get_if<std::string>(&v.value)) (void)secret_.store(*text);
        continue;
      }
      if (auto const* i = std::get_if<std::int64_t>(&v.value))
        ints_[v.name] = *i;
      else
        strs_[v.name] = std::get<std::string>(v.value);
      changed = true;
    }
    if (!changed) return;
    ++changes_;
    periodic_.request();
    int_cb = int_callback_;
    str_cb = str_callback_;
  }
  for (auto const& v : values) {
    if (v.name == nullptr) continue;
    std::string const key(v.name);
    if (auto const* i = std::get_if<std::int64_t>(&v.value)) {
      if (int_cb) int_cb(key, *i);
    } else if (str_cb) {
      str_cb(key, std::get<std::string>(v.value));
    }
  }
}

std::int64_t save_settings::get_int(char const* name, std::int64_t def) {
  if (name == nullptr) return def;
  std::lock_guard lock(*mutex_);
  auto it = ints_.find(name);
  return it == ints_.end() ? def : it->second;
}

std::string save_settings::get_str(char const* name, char const* def) {
  if (is_protected(name)) {
    if (auto stored = secret_.load()) return std::move(*stored);
  } else if (name != nullptr) {
    std::lock_guard lock(*mutex_);
    if (auto it = strs_.find(name); it != strs_.end()) return it->second;
  }
  return def == nullptr ? std::string() : std::string(def);
}

int save_settings::read_file(std::string const& path, parsed_file& out, std::error_code& ec) {
  ec = velmora::read_file(path, out.buffer, velmora::settings_file_max_size);
  if (ec) {
    if (ec == std::errc::file_too_large)
      ec = lt::errors::make_error_code(lt::errors::metadata_too_large);
    return 1;
  }
  lt::error_code dec;
  switch (velmora::decode_settings_text(out.buffer, out.root, dec)) {
    case velmora::settings_text::dictionary: return 0;
    case velmora::settings_text::not_decodable: ec = dec; return 2;
    case velmora::settings_text::not_dictionary: return 3;
  }
  return 3;
}

void save_settings::apply(parsed_file const& f) {
  {
    std::lock_guard lock(*mutex_);
    int const n = f.root.dict_size();
    for (int i = 0; i < n; ++i) {
      auto const [key, value] = f.root.dict_at(i);
      std::string name(key);
      if (is_protected(name.c_str())) {
        // A file written before the value had its own place: move it there
        // (unless it already has one); the next save drops it from here.
        if (value.type() == lt::bdecode_node::string_t && !secret_.load())
          (void)secret_.store(std::string(value.string_value()));
        continue;
      }
      switch (value.type()) {
        case lt::bdecode_node::int_t: ints_[name] = value.int_value(); break;
        case lt::bdecode_node::string_t: strs_[name] = std::string(value.string_value()); break;
        default: break;  // lists and dictionaries are the engine's
      }
    }
  }
  // Outside the lock: this waits for the engine's network thread, where the
  // relay client reads and writes settings.
  velmora::engine::load_state(session_, f.root);
}

void save_settings::load(std::error_code& ec) {
  ec.clear();
  periodic_.cancel();
  {
    std::lock_guard file_lock(file_mutex_);
    parsed_file f;
    int result = read_file(path_, f, ec);
    if (result != 0 || ec) {
      ec.clear();
      f = parsed_file{};
      result = read_file(backup_path(path_), f, ec);
    }
    if (result == 0) apply(f);
  }
  periodic_.start();
}

void save_settings::refresh_backup() {
  // Only a main file that is still good may become the backup, so a bad
  // file never pushes out the last good copy. Errors leave the backup as is.
  parsed_file f;
  std::error_code ec;
  if (read_file(path_, f, ec) != 0 || ec) return;
  (void)velmora::write_file_atomically(backup_path(path_), f.buffer, 0600);
}

void save_settings::save(std::error_code& ec) {
  ec.clear();
  std::lock_guard file_lock(file_mutex_);

  std::uint64_t covered = 0;
  try {
    // The engine's part first, with no lock of ours held: it waits for the
    // engine's network thread, which may be blocked on *mutex_ in a set.
    lt::entry state = velmora::engine::save_state(session_);
    if (state.type() != lt::entry::dictionary_t) state = lt::entry::dictionary_type();
    std::map<std::string, std::int64_t> ints;
    std::map<std::string, std::string> strs;
    {
      std::lock_guard lock(*mutex_);
      ints = ints_;
      strs = strs_;
      covered = changes_;
    }
    // Program settings after the engine's keys (a same-named setting
    // replaces an engine key), strings after integers.
    auto& dict = state.dict();
    for (auto const& [name, value] : ints) dict[name] = lt::entry(value);
    for (auto const& [name, value] : strs) dict[name] = lt::entry(value);

    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), state);
    refresh_backup();
    ec = velmora::write_file_atomically(path_, buffer, 0600);
  } catch (std::system_error const& e) {
    ec = e.code();
  } catch (std::exception const&) {
    ec = std::make_error_code(std::errc::io_error);
  }

  std::lock_guard lock(*mutex_);
  if (ec && failed_writes_ < 3) {
    // Keep the request: the periodic save tries again.
    ++failed_writes_;
    return;
  }
  failed_writes_ = 0;
  // A change made while this save ran is not in the file: its request stays.
  if (ec || changes_ == covered) periodic_.cancel();
}

}  // namespace velmora
