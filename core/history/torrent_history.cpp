#include "core/history/torrent_history.hpp"

#include <algorithm>

#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/history/history_entries.hpp"

namespace velmora {

namespace {

using velmora::history::by_change;
using velmora::history::by_handle;
using velmora::history::by_key;
using velmora::history::entry_set;

// The removal log keeps at least this many records, and every record younger
// than removal_keep_frames frames however many there are.
constexpr std::size_t removal_log_min = 1000;
constexpr std::int64_t removal_keep_frames = 10;

// Calls fn with each entry changed after frame since, most recently changed
// first.
template <class Fn>
void for_each_changed_since(entry_set const& set, std::int32_t since, Fn&& fn) {
  for (history_entry const& e : set.get<by_change>()) {
    if (e.frame <= since) break;
    fn(e);
  }
}

// Sets the entry's frame and moves it to the front of the change sequence.
template <class Iterator>
void stamp(entry_set& set, Iterator it, std::int32_t frame) {
  auto const pos = set.project<by_change>(it);
  auto& seq = set.get<by_change>();
  seq.modify(pos, [frame](history_entry& e) { e.frame = frame; });
  seq.relocate(seq.begin(), pos);
}

}  // namespace

torrent_history::torrent_history(lt::session_handle ses, alert_dispatcher& dispatcher,
                                 std::shared_ptr<spdlog::logger> log, options opts)
    : opts_(std::move(opts)),
      log_(std::move(log)),
      entries_(std::make_unique<velmora::history::entries_holder>()),
      dispatcher_(dispatcher),
      ses_(std::move(ses)) {
  dispatcher_.subscribe(this,
                        {lt::add_torrent_alert::alert_type, lt::torrent_removed_alert::alert_type,
                         lt::state_update_alert::alert_type, lt::storage_moved_alert::alert_type,
                         lt::storage_moved_failed_alert::alert_type});
  if (opts_.start_worker) start();
}

torrent_history::~torrent_history() {
  stop();
  dispatcher_.unsubscribe(this);
}

// --- alerts (main thread) ---

void torrent_history::handle_alert(lt::alert const* a) {
  if (a == nullptr) return;
  // The dispatcher logs whatever an alert's handling throws.
  switch (a->type()) {
    case lt::add_torrent_alert::alert_type:
      on_add(*static_cast<lt::add_torrent_alert const*>(a));
      break;
    case lt::torrent_removed_alert::alert_type:
      on_removed(*static_cast<lt::torrent_removed_alert const*>(a));
      break;
    case lt::state_update_alert::alert_type:
      on_state_update(*static_cast<lt::state_update_alert const*>(a));
      break;
    case lt::storage_moved_alert::alert_type:
      on_storage_moved(*static_cast<lt::storage_moved_alert const*>(a));
      break;
    case lt::storage_moved_failed_alert::alert_type:
      on_storage_move_failed(*static_cast<lt::storage_moved_failed_alert const*>(a));
      break;
    default: break;
  }
}

void torrent_history::on_add(lt::add_torrent_alert const& a) {
  if (a.error) {
    std::lock_guard lock(mutex_);
    // libtorrent 2.0 adds no torrent from a URL: an add by URL that fails
    // before it reaches the engine reports itself through add_message().
    messages_.push_back({a.error, std::string()});
    return;
  }
  // Asked before the lock is taken: the engine answers from its own thread
  // and list requests must not wait for it.
  lt::torrent_status st;
  try {
    st = a.handle.status(lt::status_flags_t::all());
  } catch (lt::system_error const& e) {
    if (e.code() == lt::errors::invalid_torrent_handle) return;  // already gone
    throw;
  }
  history_entry entry;
  entry.key = velmora::torrent_key(st.info_hashes);
  entry.pending_dialog = velmora::add_tag_of(a.params.userdata) == velmora::dialog_add_value;
  entry.handle = a.handle;
  entry.status = std::move(st);

  std::lock_guard lock(mutex_);
  entry.frame = frame_ + 1;
  entry.added_frame = frame_ + 1;
  entries_->set.get<by_change>().push_front(std::move(entry));  // no-op when the key is known
  next_frame_ = true;
}

void torrent_history::on_removed(lt::torrent_removed_alert const& a) {
  std::lock_guard lock(mutex_);
  auto& set = entries_->set;
  auto& keys = set.get<by_key>();
  auto it = keys.find(velmora::torrent_key(a.info_hashes));
  if (it == keys.end()) {
    auto& handles = set.get<by_handle>();
    auto h = handles.find(a.handle);
    if (h == handles.end()) return;
    it = set.project<by_key>(h);
  }
  removals_.push_front({frame_ + 1, it->added_frame, it->key});
  keys.erase(it);
  trim_removals();
  next_frame_ = true;
}

void torrent_history::on_state_update(lt::state_update_alert const& a) {
  std::lock_guard lock(mutex_);
  ++frame_;
  next_frame_ = false;
  auto& set = entries_->set;
  auto& keys = set.get<by_key>();
  auto& handles = set.get<by_handle>();
  bool rekeyed = false;
  for (lt::torrent_status const& st : a.status) {
    lt::sha1_hash const key = velmora::torrent_key(st.info_hashes);
    if (auto it = keys.find(key); it != keys.end()) {
      keys.modify(it, [&](history_entry& e) { e.status = st; });
      stamp(set, it, frame_);
      continue;
    }
    // A torrent whose key changed (a v2 magnet link that learned the v1 hash
    // of a hybrid torrent): report the old key removed and keep the entry's
    // history under the new one.
    auto h = handles.find(st.handle);
    if (h == handles.end()) continue;  // no entry: ignored
    removals_.push_front({frame_, h->added_frame, h->key});
    rekeyed = true;
    // A collision with an existing entry erases this one, as an insert
    // under a known key would not have happened.
    if (handles.modify(h, [&](history_entry& e) {
          e.key = key;
          e.status = st;
        }))
      stamp(set, h, frame_);
  }
  if (rekeyed) trim_removals();
  ++updates_applied_;
  cv_.notify_all();
}

void torrent_history::on_storage_moved(lt::storage_moved_alert const& a) {
  std::lock_guard lock(mutex_);
  auto& set = entries_->set;
  auto& handles = set.get<by_handle>();
  auto it = handles.find(a.handle);
  if (it == handles.end() || !it->pending_dialog) return;
  handles.modify(it, [](history_entry& e) { e.pending_dialog = false; });
  // Stamped for the next frame like every other change: stamping the
  // current frame would put an older frame in front of newer ones and hide
  // them from clients that stop at the first entry they have seen.
  stamp(set, it, frame_ + 1);
  next_frame_ = true;
}

void torrent_history::on_storage_move_failed(lt::storage_moved_failed_alert const& a) {
  {
    std::lock_guard lock(mutex_);
    auto& handles = entries_->set.get<by_handle>();
    auto it = handles.find(a.handle);
    if (it == handles.end() || !it->pending_dialog) return;
  }
  // The add dialog's torrent could not leave the temporary folder: drop it
  // with its files. Its entry goes with the removal alert.
  ses_.remove_torrent(a.handle, lt::session_handle::delete_files);
}

void torrent_history::trim_removals() {
  std::int64_t const keep_from = static_cast<std::int64_t>(frame_) - removal_keep_frames;
  while (removals_.size() > removal_log_min) {
    if (removals_.back().frame >= keep_from) break;
    trimmed_frame_ = std::max(trimmed_frame_, removals_.back().frame);
    removals_.pop_back();
  }
}

// --- queries (any thread) ---

void torrent_history::collect_updated(std::int32_t since, std::vector<lt::torrent_status>& updated,
                                      std::vector<lt::torrent_status>& pending) const {
  // A full copy (every status, about 0.6 KiB each) is made in one block
  // rather than grown: growing it held up to twice its size at once.
  if (since <= 0) updated.reserve(updated.size() + entries_->set.size());
  for_each_changed_since(entries_->set, since, [&](history_entry const& e) {
    (e.pending_dialog ? pending : updated).push_back(e.status);
  });
}

void torrent_history::collect_removed(std::int32_t since,
                                      std::vector<lt::sha1_hash>& removed) const {
  removed.clear();
  for (removed_record const& r : removals_) {
    if (r.frame <= since) break;
    // A torrent that came and went after the client's frame was never seen.
    if (r.added_frame <= since) removed.push_back(r.info_hash);
  }
}

std::int32_t torrent_history::take_frame() {
  if (next_frame_) {
    next_frame_ = false;
    ++frame_;
  }
  return frame_;
}

void torrent_history::updated_since(std::int32_t since, std::vector<lt::torrent_status>& updated,
                                    std::vector<lt::torrent_status>& pending) const {
  std::lock_guard lock(mutex_);
  collect_updated(since, updated, pending);
}

void torrent_history::visit_updated(
    std::function<void(lt::torrent_status const&)> const& fn) const {
  std::lock_guard lock(mutex_);
  for_each_changed_since(entries_->set, 0, [&fn](history_entry const& e) {
    if (!e.pending_dialog) fn(e.status);
  });
}

void torrent_history::removed_since(std::int32_t since, std::vector<lt::sha1_hash>& removed) const {
  std::lock_guard lock(mutex_);
  collect_removed(since, removed);
}

std::int32_t torrent_history::frame() {
  std::lock_guard lock(mutex_);
  return take_frame();
}

void torrent_history::finish_list(std::int32_t since, list_result& r) {
  collect_removed(since, r.removed);
  r.frame = take_frame();
  r.trimmed_frame = trimmed_frame_;
}

torrent_history::list_result torrent_history::list_since(std::int32_t since) {
  list_result r;
  std::lock_guard lock(mutex_);
  collect_updated(since, r.updated, r.pending);
  finish_list(since, r);
  return r;
}

torrent_history::list_result torrent_history::visit_since(
    std::int32_t since, std::function<void(lt::torrent_status const&, bool pending)> const& visit) {
  list_result r;
  std::lock_guard lock(mutex_);
  for_each_changed_since(entries_->set, since,
                         [&visit](history_entry const& e) { visit(e.status, e.pending_dialog); });
  finish_list(since, r);
  return r;
}

std::vector<history_message> torrent_history::take_messages() {
  std::lock_guard lock(mutex_);
  return std::exchange(messages_, {});
}

void torrent_history::add_message(lt::error_code const& error, std::string url) {
  std::lock_guard lock(mutex_);
  messages_.push_back({error, std::move(url)});
}

lt::torrent_status torrent_history::get_torrent_status(lt::sha1_hash const& key) const {
  std::lock_guard lock(mutex_);
  auto const& keys = entries_->set.get<by_key>();
  if (auto it = keys.find(key); it != keys.end()) return it->status;
  lt::torrent_status st;
  st.info_hashes = lt::info_hash_t(key);
  return st;
}

std::size_t torrent_history::torrent_count() const {
  std::lock_guard lock(mutex_);
  return entries_->set.size();
}

int torrent_history::worker_state() const {
  std::lock_guard lock(mutex_);
  return worker_state_;
}

std::int32_t torrent_history::current_frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

std::uint64_t torrent_history::updates_requested() const {
  std::lock_guard lock(mutex_);
  return updates_requested_;
}

std::uint64_t torrent_history::updates_missed() const {
  std::lock_guard lock(mutex_);
  return updates_missed_;
}

}  // namespace velmora
