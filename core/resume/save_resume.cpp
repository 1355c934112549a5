#include "core/resume/save_resume.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <malloc.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "core/base/config.hpp"
#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/resume/missing_files_aborter.hpp"
#include "core/resume/resume_db.hpp"
#include "core/resume/resume_rows.hpp"
#include "core/resume/run_marker.hpp"
#include "core/resume/stale_rows.hpp"

namespace velmora {

namespace {

using velmora::to_hex;
using velmora::torrent_key;
namespace vr = velmora::resume;

// At most this many keys are named when the stop gives up on answers.
constexpr std::size_t max_keys_logged = 20;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_checking(lt::torrent_status::state_t s) {
  return s == lt::torrent_status::checking_files || s == lt::torrent_status::checking_resume_data;
}

}  // namespace

save_resume::save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                         std::string const& db_path, alert_dispatcher& dispatcher)
    : ses_(ses),
      log_(logger ? std::move(logger) : std::make_shared<spdlog::logger>("save-resume")),
      dispatcher_(&dispatcher),
      last_routine_(clock::now()) {
  aborter_ = std::make_shared<missing_files_aborter>(ses_.get_context());
  ses_.add_extension(aborter_);
  db_ = std::make_unique<vr::resume_db>(db_path);
  if (!db_->is_open()) log_->error("Can't open resume file [{}]: {}", db_path, db_->open_error());
  marker_ = std::make_unique<vr::run_marker>(db_path + ".running");
  if (!marker_->written()) log_->warn("Can't write the run marker [{}]", marker_->path());
  touch_progress();
  // Last, so that a constructor that throws leaves no dangling subscription.
  // The engine's stats alert and torrent_update_alert are gone in this
  // engine version: on_tick() drives the routine step, and a torrent's key
  // change is followed when its metadata or resume data arrives.
  dispatcher_->subscribe(this, {
                                   lt::add_torrent_alert::alert_type,
                                   lt::torrent_removed_alert::alert_type,
                                   lt::save_resume_data_alert::alert_type,
                                   lt::save_resume_data_failed_alert::alert_type,
                                   lt::metadata_received_alert::alert_type,
                                   lt::torrent_finished_alert::alert_type,
                                   lt::storage_moved_alert::alert_type,
                                   lt::alerts_dropped_alert::alert_type,
                                   lt::piece_finished_alert::alert_type,
                                   lt::torrent_checked_alert::alert_type,
                                   lt::state_changed_alert::alert_type,
                               });
}

save_resume::~save_resume() {
  dispatcher_->unsubscribe(this);
  try {
    write_rows();
  } catch (std::exception const& e) {
    log_->error("resume store failed to write its last rows: {}", e.what());
  }
}

bool save_resume::last_run_unclean() const { return marker_->previous_run_unclean(); }

// ---------------------------------------------------------------- loading

void save_resume::load_all(lt::add_torrent_params const& defaults) {
  {
    std::lock_guard lock(load_mutex_);
    state_ = loading;
    pending_ = 0;
  }
  pending_loads_.clear();
  last_load_progress_ = clock::now();

  bool const unclean = last_run_unclean();
  std::size_t verified = 0;
  auto& to_add = load_queue_;
  auto const r = db_->for_each([&](vr::stored_row const& row) {
    std::string why;
    auto p = vr::params_from_row(row, defaults, why);
    if (!p) {
      log_->warn("skipping stored torrent [{}]: {}", row.key, why);
      return;
    }
    if (!pending_loads_.insert(vr::key_of(*p)).second) {
      log_->warn("skipping stored torrent [{}]: stored twice", row.key);
      return;
    }
    // Its files may hold pieces its row does not know of: the engine hashes
    // them instead of downloading them again.
    if (unclean && vr::must_verify(*p, row.saved_at)) {
      vr::forget_progress(*p);
      ++verified;
      log_->info("verifying the files of {}: changed after its last save", row.key);
    }
    to_add.push_back(std::move(*p));
  });
  if (unclean)
    log_->warn("the last run did not stop in order; verifying the files of {} torrents", verified);
  if (!r.ok()) {
    log_->error("failed to {} select statement: {}", vr::stage_name(r.failed), r.message);
    // What was read before the failure is not counted down.
    hand_over_loads(load_queue_.size());
    pending_loads_.clear();
    std::lock_guard lock(load_mutex_);
    state_ = not_loaded;
    pending_ = 0;
    return;
  }
  {
    std::lock_guard lock(load_mutex_);
    pending_ = static_cast<int>(pending_loads_.size());
    if (pending_ == 0) state_ = loaded;  // nothing stored: no "torrents loaded" line
  }
  hand_over_loads(load_window);
}

void save_resume::hand_over_loads(std::size_t n) {
  for (; n > 0 && !load_queue_.empty(); --n) {
    ses_.async_add_torrent(std::move(load_queue_.front()));
    load_queue_.pop_front();
  }
}

bool save_resume::load_one(lt::sha1_hash const& key, std::vector<char>& out, lt::error_code& ec) {
  ec.clear();
  // An answer not written yet is the newest.
  if (auto it = held_.find(key); it != held_.end() && !it->second.data.empty()) {
    out = it->second.data;
    return true;
  }
  auto const r = db_->get(to_hex(key), out);
  if (!r.ok()) {
    log_->error("failed to {} select statement: {}", vr::stage_name(r.failed), r.message);
    ec = lt::error_code(ENOENT, boost::system::generic_category());
    return false;
  }
  if (out.empty()) {
    log_->warn("empty resume data buffer");
    ec = lt::error_code(ENOENT, boost::system::generic_category());
    return false;
  }
  return true;
}

void save_resume::load_answered(lt::sha1_hash const& key) {
  if (pending_loads_.erase(key) == 0) return;
  last_load_progress_ = clock::now();
  hand_over_loads(1);
  if (pending_loads_.empty()) {
    finish_loading(true);
  } else {
    std::lock_guard lock(load_mutex_);
    pending_ = static_cast<int>(pending_loads_.size());
  }
}

void save_resume::finish_loading(bool log_done) {
  // Given up on (or counted down by torrents the engine had already): the
  // rest goes to the engine at once.
  hand_over_loads(load_queue_.size());
  pending_loads_.clear();
  {
    std::lock_guard lock(load_mutex_);
    pending_ = 0;
    if (state_ != loading) return;
    state_ = loaded;
  }
  // Reading and handing over thousands of rows leaves the memory they took
  // free but kept by the allocator (scattered over its arenas): handed back.
  ::malloc_trim(0);
  if (log_done) log_->debug("torrents loaded");
}

void save_resume::loading_status(int& state, int& pending) const {
  std::lock_guard lock(load_mutex_);
  state = state_;
  pending = pending_;
}

// ---------------------------------------------------------------- alerts

void save_resume::handle_alert(lt::alert const* a) {
  if (a == nullptr) return;
  auto const now = clock::now();
  // The dispatcher logs whatever an alert's handling throws.
  switch (a->type()) {
    case lt::add_torrent_alert::alert_type:
      on_add(*static_cast<lt::add_torrent_alert const*>(a));
      routine_step(now);
      break;
    case lt::storage_moved_alert::alert_type:
      // How a torrent that waited for the add dialog becomes kept.
      track(static_cast<lt::storage_moved_alert const*>(a)->handle);
      routine_step(now);
      break;
    case lt::metadata_received_alert::alert_type:
    case lt::torrent_finished_alert::alert_type: {
      auto const& h = static_cast<lt::torrent_alert const*>(a)->handle;
      if (excluded_.count(h) == 0 && h.is_valid()) {
        if (is_tracked(h)) {
          follow_key_change(h, torrent_key(h.info_hashes()));
          request(h, keys_.at(h));
        } else {
          adopt(h);  // its add alert was lost
        }
      }
      routine_step(now);
      break;
    }
    case lt::save_resume_data_alert::alert_type:
      on_resume_data(*static_cast<lt::save_resume_data_alert const*>(a));
      if (done()) write_rows();
      break;
    case lt::save_resume_data_failed_alert::alert_type:
      answered(static_cast<lt::save_resume_data_failed_alert const*>(a)->handle);
      if (done()) write_rows();
      routine_step(now);
      break;
    case lt::piece_finished_alert::alert_type: {
      auto const& h = static_cast<lt::piece_finished_alert const*>(a)->handle;
      if (is_tracked(h)) progressed_.try_emplace(h, now);
      break;
    }
    case lt::torrent_checked_alert::alert_type:
      on_checked(static_cast<lt::torrent_checked_alert const*>(a)->handle);
      break;
    case lt::state_changed_alert::alert_type:
      on_state(*static_cast<lt::state_changed_alert const*>(a));
      break;
    case lt::torrent_removed_alert::alert_type:
      on_removed(*static_cast<lt::torrent_removed_alert const*>(a));
      break;
    case lt::alerts_dropped_alert::alert_type:
      on_dropped(*static_cast<lt::alerts_dropped_alert const*>(a));
      break;
    default: break;
  }
}

void save_resume::on_add(lt::add_torrent_alert const& a) {
  if (!a.error) {
    if (velmora::add_tag_of(a.params.userdata) == velmora::dialog_add_value &&
        !is_tracked(a.handle))
      excluded_.insert(a.handle);
    else
      track(a.handle, a.params);
  }
  // Failed adds count too, so that loading ends when some stored torrents
  // cannot be added.
  load_answered(vr::key_of(a.params));
}

void save_resume::on_resume_data(lt::save_resume_data_alert const& a) {
  // The time of the oldest request this answers: the data stands for no
  // later moment (files written since are newer than the row).
  std::int64_t saved_at = wall_ms();
  if (auto w = awaiting_.find(a.handle); w != awaiting_.end()) saved_at = w->second.since_ms;
  answered(a.handle);
  auto const it = keys_.find(a.handle);
  if (it == keys_.end()) {
    // Removed (or waiting for the add dialog) since it was asked: writing the
    // row would bring the torrent back at the next start.
    log_->debug("resume data for a torrent not kept: {}", to_hex(vr::key_of(a.params)));
    return;
  }
  // The key comes from the torrent, never from the resume data's own fields.
  if (auto const key = vr::key_of(a.params); !key.is_all_zeros()) follow_key_change(a.handle, key);
  auto const key = keys_.at(a.handle);
  std::vector<char> buf;
  if (unchecked_.count(a.handle) != 0) {
    // Its have-list is not known while the engine checks the files: the
    // stored row stays, and the check's end asks again.
    if (held_.count(key) != 0 || db_->has(to_hex(key))) {
      log_->debug("keeping the stored row of {} while its files are checked", to_hex(key));
      return;
    }
    // Its first row: without a have-list, which has the engine check the
    // files at the next start.
    auto p = a.params;
    vr::forget_progress(p);
    buf = lt::write_resume_data_buf(p);
  } else {
    buf = lt::write_resume_data_buf(a.params);
  }
  held_[key] = held_row{std::move(buf), saved_at};
  routine_step(clock::now());
}

void save_resume::write_rows() {
  if (held_.empty()) return;
  auto rows = std::move(held_);
  held_.clear();
  vr::resume_db::batch batch(*db_);
  for (auto const& [key, row] : rows) {
    auto const hex = to_hex(key);
    auto const r = db_->put(hex, row.data, row.saved_at_ms);
    if (!r.ok()) {
      log_->error("failed to {} insert statement: {}", vr::stage_name(r.failed), r.message);
      continue;
    }
    log_->info("saving {}", hex);
  }
}

void save_resume::on_checked(lt::torrent_handle const& h) {
  unchecked_.erase(h);
  auto const it = keys_.find(h);
  // A check that found pieces marks the torrent as changed; one that only
  // accepted the stored data does not, and its row stays as it is.
  if (it != keys_.end()) request(h, it->second);
}

void save_resume::on_state(lt::state_changed_alert const& a) {
  // A check that ends in an error brings no checked alert, only another state.
  if (!is_checking(a.state))
    unchecked_.erase(a.handle);
  else if (is_tracked(a.handle))
    unchecked_.insert(a.handle);
}

void save_resume::on_removed(lt::torrent_removed_alert const& a) {
  if (auto it = awaiting_.find(a.handle); it != awaiting_.end()) {
    // Whatever answers still come for it are not waited for.
    outstanding_ -= it->second.count;
    awaiting_.erase(it);
    touch_progress();
  }
  unchecked_.erase(a.handle);
  progressed_.erase(a.handle);
  if (excluded_.erase(a.handle) != 0) return;  // it never had a row
  if (auto it = keys_.find(a.handle); it != keys_.end()) {
    untrack(a.handle, it->second, "removing");
    return;
  }
  // Handles compare by torrent, so this is only a stale entry whose handle
  // is no longer valid.
  auto const key = torrent_key(a.info_hashes);
  auto const t = tracked_.find(key);
  if (t == tracked_.end() || t->second.is_valid()) return;
  untrack(t->second, key, "removing");
}

void save_resume::on_dropped(lt::alerts_dropped_alert const& a) {
  auto const& lost = a.dropped_alerts;
  bool const adds_lost = lost.test(lt::add_torrent_alert::alert_type) ||
                         lost.test(lt::torrent_removed_alert::alert_type);
  bool const saves_lost = lost.test(lt::save_resume_data_alert::alert_type) ||
                          lost.test(lt::save_resume_data_failed_alert::alert_type);
  bool const changes_lost = lost.test(lt::metadata_received_alert::alert_type) ||
                            lost.test(lt::torrent_finished_alert::alert_type) ||
                            lost.test(lt::storage_moved_alert::alert_type);
  if (!adds_lost && !saves_lost && !changes_lost) return;
  log_->warn("engine alerts were dropped; checking the kept torrents again");
  reconcile(saves_lost, changes_lost);
}

// ---------------------------------------------------------------- tracking

void save_resume::track(lt::torrent_handle const& h) {
  lt::torrent_status st;
  try {
    st = h.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
  } catch (lt::system_error const&) {
    return;  // already gone; its removal alert follows
  }
  keep(h, torrent_key(st.info_hashes), st.name, st.has_metadata, is_checking(st.state),
       [&] { return vr::placeholder_data(h, st); });
}

void save_resume::track(lt::torrent_handle const& h, lt::add_torrent_params const& p) {
  // The add alert carries the metadata, name and hashes: no round trip to the
  // engine per torrent while thousands are loaded. It does not carry the
  // trackers, so a magnet link's row is built from the torrent itself.
  bool const has_metadata = p.ti && p.ti->is_valid();
  // A torrent just added starts by checking its resume data (and maybe its
  // files); its checked alert follows.
  keep(h, vr::key_of(p), has_metadata ? p.ti->name() : p.name, has_metadata, true, [&] {
    auto const st = h.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
    return vr::placeholder_data(h, st);
  });
}

void save_resume::keep(lt::torrent_handle const& h, lt::sha1_hash const& key,
                       std::string const& name, bool has_metadata, bool checking,
                       std::function<std::vector<char>()> const& placeholder) {
  log_->info("added torrent: {}", name);
  excluded_.erase(h);
  if (is_tracked(h)) {
    follow_key_change(h, key);
  } else {
    if (auto t = tracked_.find(key); t != tracked_.end()) keys_.erase(t->second);  // stale entry
    tracked_[key] = h;
    keys_[h] = key;
  }
  if (checking) unchecked_.insert(h);
  if (has_metadata) {
    request(h, key);
    return;
  }
  // No metadata yet (a magnet link): keep what re-adds it as it is, trackers
  // included. Its resume data replaces this row once the metadata is known.
  std::vector<char> data;
  try {
    data = placeholder();
  } catch (lt::system_error const&) {
    return;  // already gone; its removal alert follows
  }
  auto const r = db_->put(to_hex(key), data, wall_ms());
  if (!r.ok())
    log_->error("failed to {} insert statement: {}", vr::stage_name(r.failed), r.message);
}

void save_resume::adopt(lt::torrent_handle const& h) {
  try {
    if (velmora::add_tag_of(h.userdata()) == velmora::dialog_add_value) {
      excluded_.insert(h);
      return;
    }
  } catch (lt::system_error const&) {
    return;
  }
  track(h);
}

// h and key are copies: callers pass the entries of the maps erased here.
// NOLINTNEXTLINE(performance-unnecessary-value-param): see above
void save_resume::untrack(lt::torrent_handle h, lt::sha1_hash key, char const* why) {
  keys_.erase(h);
  tracked_.erase(key);
  unchecked_.erase(h);
  progressed_.erase(h);
  held_.erase(key);
  auto const hex = to_hex(key);
  auto const r = db_->remove(hex);
  if (!r.ok()) {
    log_->error("failed to {} remove statement: {}", vr::stage_name(r.failed), r.message);
    return;
  }
  log_->info("{} {}", why, hex);
  routine_step(clock::now());
}

void save_resume::follow_key_change(lt::torrent_handle const& h, lt::sha1_hash const& now_key) {
  auto it = keys_.find(h);
  if (it == keys_.end() || it->second == now_key) return;
  auto const old_key = it->second;
  auto const r = db_->rekey(to_hex(old_key), to_hex(now_key));
  if (!r.ok())
    log_->error("failed to {} update statement: {}", vr::stage_name(r.failed), r.message);
  tracked_.erase(old_key);
  if (auto t = tracked_.find(now_key); t != tracked_.end() && t->second != h)
    keys_.erase(t->second);
  tracked_[now_key] = h;
  it->second = now_key;
  if (auto w = awaiting_.find(h); w != awaiting_.end()) w->second.key = now_key;
  if (auto row = held_.extract(old_key)) {
    row.key() = now_key;
    held_.insert(std::move(row));
  }
  if (cursor_ == old_key) cursor_ = now_key;
}

// ---------------------------------------------------------------- requests

bool save_resume::request(lt::torrent_handle const& h, lt::sha1_hash const& key,
                          lt::resume_data_flags_t flags) {
  auto const since = wall_ms();
  try {
    h.save_resume_data(flags);
  } catch (lt::system_error const&) {
    return false;  // already gone: no answer will come
  }
  // The answer covers the progress made so far.
  progressed_.erase(h);
  auto& entry = awaiting_[h];
  entry.key = key;
  if (entry.count++ == 0) entry.since_ms = since;
  ++outstanding_;
  touch_progress();
  return true;
}

void save_resume::answered(lt::torrent_handle const& h) {
  auto it = awaiting_.find(h);
  if (it == awaiting_.end()) return;
  if (--it->second.count <= 0) awaiting_.erase(it);
  --outstanding_;
  touch_progress();
}

void save_resume::save_all() {
  for (auto const& [key, h] : tracked_) {
    try {
      if (h.need_save_resume_data()) request(h, key);
    } catch (lt::system_error const&) {
      // Removed meanwhile.
    }
  }
  stopping_ = true;
  log_->info("waiting for resume data of {} torrents", outstanding_.load());
}

save_resume::clock::time_point save_resume::last_progress() const {
  return clock::time_point(clock::duration(last_progress_.load()));
}

void save_resume::touch_progress() { last_progress_ = clock::now().time_since_epoch().count(); }

void save_resume::give_up() {
  write_rows();
  if (awaiting_.empty() && outstanding_.load() == 0) return;
  gave_up_ = true;
  std::string keys;
  std::size_t named = 0;
  for (auto const& [h, entry] : awaiting_) {
    if (named++ == max_keys_logged) {
      keys += " ...";
      break;
    }
    if (!keys.empty()) keys += ' ';
    keys += to_hex(entry.key);
  }
  log_->error("no resume data came for {} torrents: {}", awaiting_.size(), keys);
  awaiting_.clear();
  outstanding_ = 0;
}

bool save_resume::wait_until_saved(std::chrono::milliseconds stall_timeout) {
  using namespace std::chrono_literals;
  while (!done()) {
    if (dispatcher_->aborted()) break;
    auto const idle = clock::now() - last_progress();
    if (idle >= stall_timeout) break;
    auto const wait = std::min<clock::duration>(1s, stall_timeout - idle);
    ses_.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(wait));
    vr::resume_db::batch batch(*db_);
    dispatcher_->dispatch_alerts();
  }
  bool const all = done();
  if (!all) give_up();
  write_rows();
  return all;
}

bool save_resume::finish_stop() {
  write_rows();
  bool const current = stopping_ && done() && !gave_up_ && unchecked_.empty();
  if (current) {
    marker_->remove();
  } else {
    log_->warn(
        "stopping with {} torrents being checked{}: their files are verified at the next start",
        unchecked_.size(), gave_up_ ? " and answers missing" : "");
  }
  return current;
}

// When alerts were dropped: torrents removed or added without their alert,
// answers that will never come, changes that were never asked about.
void save_resume::reconcile(bool saves_lost, bool changes_lost) {
  std::vector<std::pair<lt::torrent_handle, lt::sha1_hash>> gone;
  for (auto const& [h, key] : keys_)
    if (!h.is_valid()) gone.emplace_back(h, key);
  for (auto const& [h, key] : gone) untrack(h, key, "removing");
  std::erase_if(excluded_, [](lt::torrent_handle const& h) { return !h.is_valid(); });

  for (auto const& h : ses_.get_torrents()) {
    if (!is_tracked(h) && excluded_.count(h) == 0) adopt(h);
    if (!pending_loads_.empty()) {
      try {
        load_answered(torrent_key(h.info_hashes()));
      } catch (lt::system_error const&) {
      }
    }
  }

  if (saves_lost) {
    // Ask again, unconditionally: the lost answer was what the torrent had
    // changed, and the engine counts it as saved. A second answer for the
    // same torrent is harmless.
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      try {
        it->first.save_resume_data(lt::torrent_handle::save_info_dict);
        ++it;
      } catch (lt::system_error const&) {
        outstanding_ -= it->second.count;
        it = awaiting_.erase(it);
      }
    }
    touch_progress();
  }
  if (changes_lost) {
    for (auto const& [key, h] : tracked_) {
      try {
        if (h.need_save_resume_data()) request(h, key);
      } catch (lt::system_error const&) {
      }
    }
  }
}

// ---------------------------------------------------------------- routine

void save_resume::on_tick(clock::time_point now) {
  try {
    bool stalled_loading = false;
    {
      std::lock_guard lock(load_mutex_);
      stalled_loading = state_ == loading && !pending_loads_.empty() &&
                        now - last_load_progress_ >= velmora::current_config().stall_timeout;
    }
    if (stalled_loading) {
      reconcile(false, false);
      if (!pending_loads_.empty()) {
        log_->error("gave up waiting for {} stored torrents to be added", pending_loads_.size());
        finish_loading(true);
      }
    }
    routine_step(now);
    progress_step(now);
    write_rows();
  } catch (std::exception const& e) {
    log_->error("resume store tick failed: {}", e.what());
  } catch (...) {
    log_->error("resume store tick failed");
  }
}

void save_resume::routine_step(clock::time_point now) {
  std::size_t const n = tracked_.size();
  if (n == 0 || stopping_) return;
  auto const t = std::chrono::duration_cast<std::chrono::seconds>(now - last_routine_).count();
  if (t <= 0) return;
  std::size_t const k = std::min<std::size_t>(
      n, static_cast<std::size_t>(t) * n / static_cast<std::size_t>(routine_interval.count()));
  if (k == 0) return;
  log_->info("saving resume data. [ time: {}s num-torrents: {} interval: {}s ]", t, k,
             routine_interval.count());
  for (std::size_t i = 0; i < k; ++i) {
    // The next key after the last one asked: inserts and removals elsewhere
    // in the map do not move it.
    auto it = cursor_ ? tracked_.upper_bound(*cursor_) : tracked_.begin();
    if (it == tracked_.end()) it = tracked_.begin();
    auto const key = it->first;
    auto const h = it->second;
    cursor_ = key;
    request(h, key);
    try {
      log_->info("saving resume data for: {}", h.status(lt::torrent_handle::query_name).name);
    } catch (lt::system_error const&) {
    }
    last_routine_ = now;
  }
}

void save_resume::progress_step(clock::time_point now) {
  if (stopping_ || progressed_.empty()) return;
  auto const oldest =
      std::min_element(progressed_.begin(), progressed_.end(), [](auto const& a, auto const& b) {
        return a.second < b.second;
      })->second;
  if (now - oldest < progress_save_delay) return;
  // Every torrent with unsaved progress at once: their answers come together
  // and are written in one transaction.
  auto due = std::move(progressed_);
  progressed_.clear();
  log_->info("saving the progress of {} torrents", due.size());
  for (auto const& [h, since] : due)
    if (auto it = keys_.find(h); it != keys_.end()) request(h, it->second);
}

}  // namespace velmora
