#include "core/pieces/file_requests.hpp"

#include <utility>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>

#include "core/engine/torrent_key.hpp"

namespace velmora {

namespace {

// The deadline a lost read is asked for again with.
constexpr std::int32_t rerequest_deadline_ms = 500;

bool is_invalid_handle(lt::system_error const& e) {
  return e.code() == lt::errors::invalid_torrent_handle;
}

}  // namespace

file_requests::file_requests() = default;
file_requests::~file_requests() = default;

lt::feature_flags_t file_requests::implemented_features() { return lt::plugin::alert_feature; }

bool file_requests::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t file_requests::add_waiter(key const& k, lt::torrent_handle const& handle,
                                        std::future<piece_entry>& out, bool& engine_call) {
  std::promise<piece_entry> promise;
  out = promise.get_future();
  std::lock_guard lock(mutex_);
  if (cancelled_) return 0;
  auto& e = requests_[k];
  // Joining waiters ride on the engine read already asked for.
  engine_call = e.waiters.empty();
  e.handle = handle;
  e.waiters.push_back(waiter{++next_id_, std::move(promise)});
  return next_id_;
}

void file_requests::ask_engine(lt::torrent_handle const& handle, std::int32_t piece,
                               std::int32_t deadline_ms) {
  // When the engine already has the piece this reads it at once; otherwise it
  // becomes time-critical and is read when it passes its hash check.
  // Counted first: the piece may arrive before this call returns.
  engine_requests_.fetch_add(1, std::memory_order_relaxed);
  handle.set_piece_deadline(lt::piece_index_t{piece}, deadline_ms,
                            lt::torrent_handle::alert_when_available);
}

bool file_requests::ask_for_new_waiter(lt::torrent_handle const& handle,
                                       velmora::piece_request const& r, std::int32_t deadline_ms) {
  try {
    ask_engine(handle, r.piece, deadline_ms);
    return true;
  } catch (lt::system_error const& e) {
    // A failed request must not stay registered.
    release(r);
    if (is_invalid_handle(e)) return false;
    throw;
  } catch (...) {
    release(r);
    throw;
  }
}

velmora::piece_request file_requests::request(lt::torrent_handle const& handle, std::int32_t piece,
                                              std::int32_t deadline_ms) {
  return request(handle, velmora::torrent_key(handle.info_hashes()), piece, deadline_ms);
}

velmora::piece_request file_requests::request(lt::torrent_handle const& handle,
                                              lt::sha1_hash const& torrent, std::int32_t piece,
                                              std::int32_t deadline_ms) {
  velmora::piece_request r;
  key const k{torrent, piece};
  std::future<piece_entry> future;
  bool engine_call = false;
  std::uint64_t const id = add_waiter(k, handle, future, engine_call);
  if (id == 0) return r;
  r.torrent = k.torrent;
  r.piece = piece;
  r.id = id;
  r.future = future.share();
  if (engine_call && !ask_for_new_waiter(handle, r, deadline_ms)) return {};
  return r;
}

std::future<piece_entry> file_requests::request_piece(lt::torrent_handle const& handle,
                                                      std::int32_t piece,
                                                      std::int32_t deadline_ms) {
  key const k{velmora::torrent_key(handle.info_hashes()), piece};
  std::future<piece_entry> future;
  bool engine_call = false;
  std::uint64_t const id = add_waiter(k, handle, future, engine_call);
  if (id == 0) return {};
  if (engine_call) {
    velmora::piece_request r;
    r.torrent = k.torrent;
    r.piece = piece;
    r.id = id;
    if (!ask_for_new_waiter(handle, r, deadline_ms)) return {};
  }
  return future;
}

void file_requests::release(velmora::piece_request const& r) noexcept {
  if (!r) return;
  std::vector<waiter> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(key{r.torrent, r.piece});
    if (it == requests_.end()) return;
    auto& ws = it->second.waiters;
    for (auto w = ws.begin(); w != ws.end(); ++w) {
      if (w->id != r.id) continue;
      dropped.push_back(std::move(*w));
      ws.erase(w);
      break;
    }
    if (ws.empty()) requests_.erase(it);
  }
}

void file_requests::renew(velmora::piece_request const& r, std::int32_t deadline_ms) {
  if (!r) return;
  lt::torrent_handle handle;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(key{r.torrent, r.piece});
    if (cancelled_ || it == requests_.end()) return;
    handle = it->second.handle;
  }
  rerequests_.fetch_add(1, std::memory_order_relaxed);
  ask_engine(handle, r.piece, deadline_ms);
}

bool file_requests::has_waiters(key const& k) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(k);
  return it != requests_.end() && !it->second.waiters.empty();
}

void file_requests::read_ahead(lt::torrent_handle const& handle, std::int32_t piece,
                               std::int32_t deadline_ms) {
  read_ahead(handle, velmora::torrent_key(handle.info_hashes()), piece, deadline_ms);
}

void file_requests::read_ahead(lt::torrent_handle const& handle, lt::sha1_hash const& torrent,
                               std::int32_t piece, std::int32_t deadline_ms) {
  key const k{torrent, piece};
  if (cancelled() || has_waiters(k)) return;
  handle.set_piece_deadline(lt::piece_index_t{piece}, deadline_ms, {});
  read_aheads_.fetch_add(1, std::memory_order_relaxed);
  // A waiter that registered after the check above may have had its request
  // overtaken by ours (the engine keeps one deadline per piece, with the
  // flags of the last call): ask for its data again, after ours.
  if (has_waiters(k)) {
    rerequests_.fetch_add(1, std::memory_order_relaxed);
    ask_engine(handle, piece, rerequest_deadline_ms);
  }
}

void file_requests::cancel_all() {
  std::map<key, entry> dropped;  // destroyed outside the lock: the futures fail
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    dropped.swap(requests_);
  }
}

velmora::file_requests_stats file_requests::stats() const {
  velmora::file_requests_stats s;
  s.engine_requests = engine_requests_.load(std::memory_order_relaxed);
  s.read_aheads = read_aheads_.load(std::memory_order_relaxed);
  s.deliveries = deliveries_.load(std::memory_order_relaxed);
  s.rerequests = rerequests_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  for (auto const& [k, e] : requests_) s.waiting += e.waiters.size();
  return s;
}

void file_requests::on_alert(lt::alert const* a) {
  // Called by the engine: nothing may escape.
  try {
    if (auto const* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
      on_read_piece(*rp);
    } else if (auto const* tr = lt::alert_cast<lt::torrent_removed_alert>(a)) {
      on_torrent_removed(*tr);
    } else if (auto const* ad = lt::alert_cast<lt::alerts_dropped_alert>(a)) {
      on_alerts_dropped(*ad);
    }
  } catch (...) {
  }
}

void file_requests::on_read_piece(lt::read_piece_alert const& a) {
  key const k{velmora::torrent_key(a.handle.info_hashes()), static_cast<std::int32_t>(a.piece)};
  std::vector<waiter> ready;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(k);
    if (it == requests_.end()) return;
    ready = std::move(it->second.waiters);
    requests_.erase(it);
  }
  piece_entry value;
  value.piece = k.piece;
  if (!a.error && a.buffer && a.size > 0) {
    value.buffer = a.buffer;  // shared with the alert, not copied
    value.size = a.size;
  }
  // Counted before the waiters wake, so that they see it.
  if (!ready.empty()) deliveries_.fetch_add(1, std::memory_order_relaxed);
  for (auto& w : ready) {
    try {
      w.promise.set_value(value);
    } catch (...) {
    }
  }
}

void file_requests::on_torrent_removed(lt::torrent_removed_alert const& a) {
  lt::sha1_hash const ih = velmora::torrent_key(a.info_hashes);
  std::vector<entry> dropped;  // destroyed outside the lock: the futures fail
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.lower_bound(key{ih, std::numeric_limits<std::int32_t>::min()});
    while (it != requests_.end() && it->first.torrent == ih) {
      dropped.push_back(std::move(it->second));
      it = requests_.erase(it);
    }
  }
}

void file_requests::on_alerts_dropped(lt::alerts_dropped_alert const& a) {
  // The engine drops alerts when its queue is full. A lost read alert would
  // leave its waiters waiting for ever, and a lost removal alert would keep
  // requests of a torrent that is gone.
  bool const reads_lost = a.dropped_alerts.test(lt::read_piece_alert::alert_type);
  std::vector<std::pair<lt::torrent_handle, std::int32_t>> again;
  std::vector<entry> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (!it->second.handle.is_valid()) {
        dropped.push_back(std::move(it->second));
        it = requests_.erase(it);
        continue;
      }
      if (reads_lost) again.emplace_back(it->second.handle, it->first.piece);
      ++it;
    }
  }
  // Asynchronous engine calls only: this may run on the thread that pops
  // alerts, inside the engine's alert lock.
  for (auto const& [handle, piece] : again) {
    try {
      rerequests_.fetch_add(1, std::memory_order_relaxed);
      ask_engine(handle, piece, rerequest_deadline_ms);
    } catch (...) {
    }
  }
}

}  // namespace velmora
