#include "core/pieces/file_requests.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/engine/torrent_key.hpp"
#include "core/pieces/torrent_reader.hpp"

namespace velmora {

namespace {

// The deadline a lost read is asked for again with.
constexpr std::int32_t rerequest_deadline_ms = 500;
// Between the deadlines of pieces asked for in file order.
constexpr std::int32_t file_order_step_ms = 20;

// Read-aheads remembered before the old ones are pruned.
constexpr std::size_t read_ahead_prune_size = 1024;

bool is_invalid_handle(lt::system_error const& e) {
  return e.code() == lt::errors::invalid_torrent_handle;
}

}  // namespace

file_requests::file_requests() = default;
file_requests::~file_requests() = default;

lt::feature_flags_t file_requests::implemented_features() { return lt::plugin::alert_feature; }

void file_requests::added(lt::session_handle const& session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

void file_requests::abort() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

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

void file_requests::observe(lt::sha1_hash const& torrent, std::int32_t piece,
                            velmora::engine_call_kind kind) {
  std::shared_ptr<velmora::engine_observer const> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer && *observer) (*observer)(velmora::engine_call{torrent, piece, kind});
}

void file_requests::ask_engine(lt::torrent_handle const& handle, lt::sha1_hash const& torrent,
                               std::int32_t piece, std::int32_t deadline_ms,
                               velmora::engine_call_kind kind) {
  // When the engine already has the piece this reads it at once; otherwise it
  // becomes time-critical and is read when it passes its hash check.
  // Counted first: the piece may arrive before this call returns.
  engine_requests_.fetch_add(1, std::memory_order_relaxed);
  handle.set_piece_deadline(lt::piece_index_t{piece}, deadline_ms,
                            lt::torrent_handle::alert_when_available);
  observe(torrent, piece, kind);
}

bool file_requests::ask_for_new_waiter(lt::torrent_handle const& handle,
                                       velmora::piece_request const& r, std::int32_t deadline_ms) {
  try {
    ask_engine(handle, r.torrent, r.piece, deadline_ms, velmora::engine_call_kind::read);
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

void file_requests::release(velmora::piece_request const& r) noexcept { drop_waiter(r, false); }

void file_requests::withdraw(velmora::piece_request const& r) noexcept { drop_waiter(r, true); }

void file_requests::drop_waiter(velmora::piece_request const& r, bool withdraw_unwanted) noexcept {
  if (!r) return;
  std::vector<waiter> dropped;  // destroyed outside the lock
  lt::torrent_handle unwanted;  // set when the piece's deadline is withdrawn
  {
    std::lock_guard lock(mutex_);
    key const k{r.torrent, r.piece};
    auto it = requests_.find(k);
    if (it == requests_.end()) return;
    auto& ws = it->second.waiters;
    for (auto w = ws.begin(); w != ws.end(); ++w) {
      if (w->id != r.id) continue;
      dropped.push_back(std::move(*w));
      ws.erase(w);
      break;
    }
    if (ws.empty()) {
      if (withdraw_unwanted && !dropped.empty() && !cancelled_ && withdraw_unwanted_.load())
        unwanted = it->second.handle;
      requests_.erase(it);
      // A read-ahead given before goes with a withdrawn deadline.
      if (unwanted.is_valid()) read_aheads_given_.erase(k);
    }
  }
  if (!unwanted.is_valid()) return;
  try {
    unwanted.reset_piece_deadline(lt::piece_index_t{r.piece});
    observe(r.torrent, r.piece, velmora::engine_call_kind::reset);
  } catch (...) {
    // The torrent is gone, or the engine is: nothing is left to withdraw.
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
  ask_engine(handle, r.torrent, r.piece, deadline_ms, velmora::engine_call_kind::renewal);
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
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    if (auto it = requests_.find(k); it != requests_.end() && !it->second.waiters.empty()) return;
    auto const due = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    if (!remember_read_ahead(k, due)) return;
  }
  handle.set_piece_deadline(lt::piece_index_t{piece}, deadline_ms, {});
  read_aheads_.fetch_add(1, std::memory_order_relaxed);
  observe(torrent, piece, velmora::engine_call_kind::read_ahead);
  // A waiter that registered after the check above may have had its request
  // overtaken by ours (the engine keeps one deadline per piece, with the
  // flags of the last call): ask for its data again, after ours.
  if (has_waiters(k)) {
    rerequests_.fetch_add(1, std::memory_order_relaxed);
    ask_engine(handle, torrent, piece, rerequest_deadline_ms, velmora::engine_call_kind::renewal);
  }
}

bool file_requests::remember_read_ahead(key const& k, std::chrono::steady_clock::time_point due) {
  auto const now = std::chrono::steady_clock::now();
  auto const fresh = [&](std::chrono::steady_clock::time_point t) {
    return t + read_ahead_memory > now;
  };
  auto it = read_aheads_given_.find(k);
  // The engine keeps the earlier deadline (until the piece is in): a later
  // one would only move it back.
  if (it != read_aheads_given_.end() && fresh(it->second) && it->second <= due) return false;
  if (it != read_aheads_given_.end()) {
    it->second = due;
    return true;
  }
  if (read_aheads_given_.size() >= read_ahead_prune_size)
    std::erase_if(read_aheads_given_, [&](auto const& e) { return !fresh(e.second); });
  // Still full of fresh ones: the oldest pieces' are forgotten first.
  while (read_aheads_given_.size() >= read_ahead_prune_size) {
    auto oldest =
        std::min_element(read_aheads_given_.begin(), read_aheads_given_.end(),
                         [](auto const& a, auto const& b) { return a.second < b.second; });
    read_aheads_given_.erase(oldest);
  }
  read_aheads_given_.emplace(k, due);
  return true;
}

std::size_t file_requests::waiters(lt::sha1_hash const& torrent, std::int32_t piece) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key{torrent, piece});
  return it == requests_.end() ? 0 : it->second.waiters.size();
}

void file_requests::set_engine_observer(velmora::engine_observer observer) {
  auto shared =
      observer ? std::make_shared<velmora::engine_observer const>(std::move(observer)) : nullptr;
  std::lock_guard lock(mutex_);
  observer_ = std::move(shared);
}

void file_requests::prefetch_on_metadata(lt::torrent_handle const& handle,
                                         std::int32_t file_index) noexcept {
  if (file_index < 0) return;
  try {
    lt::sha1_hash const torrent = velmora::torrent_key(handle.info_hashes());
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    auto it = metadata_waits_.find(torrent);
    if (it == metadata_waits_.end()) {
      if (metadata_waits_.size() >= max_metadata_waits) return;
      it = metadata_waits_.emplace(torrent, std::vector<std::int32_t>{}).first;
    }
    auto& files = it->second;
    if (std::find(files.begin(), files.end(), file_index) == files.end() &&
        files.size() < max_metadata_wait_files)
      files.push_back(file_index);
  } catch (...) {
    // Only a head start: the reads ask for their pieces themselves.
  }
}

void file_requests::cancel_all() {
  std::map<key, entry> dropped;  // destroyed outside the lock: the futures fail
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    dropped.swap(requests_);
    metadata_waits_.clear();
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
    } else if (auto const* tc = lt::alert_cast<lt::torrent_checked_alert>(a)) {
      on_torrent_checked(*tc);
    }
  } catch (...) {
  }
}

bool file_requests::renew_aborted_read(key const& k) {
  std::optional<lt::session_handle> session;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(k);
    if (it == requests_.end() || cancelled_) return true;  // nobody to tell
    if (it->second.aborted_renewals >= max_aborted_renewals || !session_) return false;
    ++it->second.aborted_renewals;
    session = session_;
  }
  // A reader that left withdrew the deadline after this piece's current
  // waiters had asked for it (or while they did): their read goes on. The
  // engine runs a call made on its network thread at once, and the deadline
  // being withdrawn is removed after this alert: the read is asked for
  // again once the engine is done with the withdrawal.
  boost::asio::post(session->get_context(), [weak = weak_from_this(), k] {
    auto const self = weak.lock();
    if (!self) return;
    lt::torrent_handle handle;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->requests_.find(k);
      if (it == self->requests_.end() || self->cancelled_) return;
      handle = it->second.handle;
    }
    try {
      self->rerequests_.fetch_add(1, std::memory_order_relaxed);
      self->ask_engine(handle, k.torrent, k.piece, rerequest_deadline_ms,
                       velmora::engine_call_kind::renewal);
    } catch (...) {
      // The torrent is gone: its removal fails the waiters.
    }
  });
  return true;
}

void file_requests::on_read_piece(lt::read_piece_alert const& a) {
  key const k{velmora::torrent_key(a.handle.info_hashes()), static_cast<std::int32_t>(a.piece)};
  // A withdrawn deadline's read ends with "operation canceled".
  if (a.error == boost::system::errc::operation_canceled && renew_aborted_read(k)) return;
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
    auto ra = read_aheads_given_.lower_bound(key{ih, std::numeric_limits<std::int32_t>::min()});
    while (ra != read_aheads_given_.end() && ra->first.torrent == ih)
      ra = read_aheads_given_.erase(ra);
    metadata_waits_.erase(ih);
  }
}

void file_requests::on_torrent_checked(lt::torrent_checked_alert const& a) {
  // A torrent added from a magnet link is checked once its metadata has
  // come, and is ready for deadlines from then on (the metadata's own
  // alert comes before the engine has set the torrent up for it).
  lt::sha1_hash const ih = velmora::torrent_key(a.handle.info_hashes());
  std::vector<std::int32_t> files;
  {
    std::lock_guard lock(mutex_);
    auto it = metadata_waits_.find(ih);
    if (it == metadata_waits_.end()) return;
    files = std::move(it->second);
    metadata_waits_.erase(it);
  }
  // On the network thread, where the engine answers this at once.
  auto const ti = a.handle.torrent_file();
  if (!ti) return;
  lt::file_storage const& fs = ti->files();
  std::int64_t const piece_length = std::max(ti->piece_length(), 1);
  for (std::int32_t const file : files) {
    if (file >= fs.num_files()) continue;
    lt::file_index_t const f{file};
    std::int64_t const size = fs.file_size(f);
    if (size <= 0) continue;
    auto const first = static_cast<std::int32_t>(fs.map_file(f, 0, 0).piece);
    auto const last = static_cast<std::int32_t>(fs.map_file(f, size - 1, 0).piece);
    auto const wanted = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        (metadata_first_bytes + piece_length - 1) / piece_length, 1, metadata_max_first_pieces));
    std::int32_t const end = std::min(last, first + wanted - 1);
    // The first piece first, then the index, then the rest of the head.
    read_ahead(a.handle, ih, first, torrent_reader::piece_deadline_ms);
    if (last > end) read_ahead(a.handle, ih, last, torrent_reader::piece_deadline_ms);
    for (std::int32_t p = first + 1; p <= end; ++p)
      read_ahead(a.handle, ih, p,
                 torrent_reader::piece_deadline_ms + (p - first) * file_order_step_ms);
  }
}

void file_requests::on_alerts_dropped(lt::alerts_dropped_alert const& a) {
  // The engine drops alerts when its queue is full. A lost read alert would
  // leave its waiters waiting for ever, and a lost removal alert would keep
  // requests of a torrent that is gone.
  bool const reads_lost = a.dropped_alerts.test(lt::read_piece_alert::alert_type);
  std::vector<std::pair<lt::torrent_handle, key>> again;
  std::vector<entry> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (!it->second.handle.is_valid()) {
        dropped.push_back(std::move(it->second));
        it = requests_.erase(it);
        continue;
      }
      if (reads_lost) again.emplace_back(it->second.handle, it->first);
      ++it;
    }
  }
  // Asynchronous engine calls only: this may run on the thread that pops
  // alerts, inside the engine's alert lock.
  for (auto const& [handle, k] : again) {
    try {
      rerequests_.fetch_add(1, std::memory_order_relaxed);
      ask_engine(handle, k.torrent, k.piece, rerequest_deadline_ms,
                 velmora::engine_call_kind::renewal);
    } catch (...) {
    }
  }
}

}  // namespace velmora
