#pragma once
// The engine extension that serves piece reads: it keeps the outstanding
// piece requests and fulfils each with the piece's data when the engine posts
// the piece's read alert. Requests for the same piece share one engine read.
//
// Threads: request/release/renew/read_ahead run on the readers' threads,
// prefetch_on_metadata on request threads; added, abort and on_alert on the
// engine's network thread (on_alert also on the thread that pops alerts, for
// the engine's "alerts dropped" notice); cancel_all on the main thread. One
// mutex guards the cancelled flag, the requests, the read-aheads given, the
// files waiting for metadata, the observer and the session; the engine is
// never called under it.
//
// Use: one object per engine session, added with lt::session::add_extension
// (web_session owns it as a shared object and cancels it at stop). The engine
// hands alerts to extensions only when it queues them, so the session's
// alerts must be popped regularly (the alert dispatcher does); alerts the
// engine dropped for a full queue are asked for again when its
// "alerts dropped" notice is popped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/pieces/piece_entry.hpp"

namespace velmora {

// One waiter's claim on one piece. Empty (id 0) when the service is cancelled
// or the torrent is gone.
struct piece_request {
  std::shared_future<piece_entry> future;
  lt::sha1_hash torrent;
  std::int32_t piece = -1;
  std::uint64_t id = 0;

  explicit operator bool() const noexcept { return id != 0; }
};

// Counters for tests and diagnostics.
struct file_requests_stats {
  std::uint64_t engine_requests = 0;  // times the engine was asked to deliver a piece
  std::uint64_t read_aheads = 0;      // deadlines set without asking for the data
  std::uint64_t deliveries = 0;       // read alerts that fulfilled at least one waiter
  std::uint64_t rerequests = 0;       // engine requests made again (dropped alerts, renewals)
  std::size_t waiting = 0;            // waiters not yet fulfilled
};

// One deadline the service gave the engine, as an observer sees it.
enum class engine_call_kind : std::uint8_t {
  read,        // a deadline with the piece's data asked for (first waiter)
  read_ahead,  // a deadline alone
  renewal,     // a read asked for again (lost alert, renewal, overtaken read-ahead)
  reset,       // a deadline withdrawn: the last waiter left before the piece came
};
struct engine_call {
  lt::sha1_hash torrent;
  std::int32_t piece = -1;
  velmora::engine_call_kind kind = velmora::engine_call_kind::read;
};
// Called on the thread that made the engine call, never under the
// service's lock; must not call back into the service.
using engine_observer = std::function<void(velmora::engine_call const&)>;

class file_requests final : public lt::plugin, public std::enable_shared_from_this<file_requests> {
 public:
  file_requests();
  ~file_requests() override;
  file_requests(file_requests const&) = delete;
  file_requests& operator=(file_requests const&) = delete;

  // lt::plugin: the alert hook, and the session's network thread for engine
  // calls made from inside an alert. Never throws into the engine.
  lt::feature_flags_t implemented_features() override;
  void added(lt::session_handle const& session) override;
  void abort() override;
  void on_alert(lt::alert const* a) override;

  // Asks for one piece with a deadline; the future is fulfilled from the
  // piece's read alert (an empty buffer when the engine's read failed) and
  // fails with broken_promise when the torrent is removed or the service is
  // cancelled. Empty (no shared state) when the service is cancelled or the
  // torrent no longer exists; other engine errors are thrown. The request
  // stays until its piece arrives: readers use request()/release() instead.
  std::future<piece_entry> request_piece(lt::torrent_handle const& handle, std::int32_t piece,
                                         std::int32_t deadline_ms);

  // Marks the service cancelled for good and drops every outstanding request:
  // every waiting future fails at once and later requests come back empty.
  void cancel_all();
  bool cancelled() const;

  // Like request_piece, for a reader that may give up: a request for a piece
  // that already has waiters joins them without a second engine read.
  velmora::piece_request request(lt::torrent_handle const& handle, std::int32_t piece,
                                 std::int32_t deadline_ms);
  // The same for a caller that knows the torrent's key (velmora::torrent_key):
  // asking the engine for the info-hash waits for its network thread.
  velmora::piece_request request(lt::torrent_handle const& handle, lt::sha1_hash const& torrent,
                                 std::int32_t piece, std::int32_t deadline_ms);
  // Drops one waiter (the reader no longer wants the piece; another read
  // of the same file may still come for it, so its deadline stays).
  void release(velmora::piece_request const& r) noexcept;
  // Drops one waiter whose reader is done with the file (its stream ended).
  // When it was the piece's last waiter and the piece has not come, the
  // piece's deadline is withdrawn: the engine keeps a piece time-critical
  // until it is in, and the pieces of a stream that ended would otherwise
  // stay ahead of those the readers wait for now. The engine answers a
  // withdrawn read with an aborted read alert; a reader that asked for the
  // piece again in the meantime has its read asked for again instead of
  // getting the failure (at most max_aborted_renewals times per piece,
  // then the failure comes).
  void withdraw(velmora::piece_request const& r) noexcept;
  static constexpr int max_aborted_renewals = 4;
  // Whether withdraw withdraws deadlines (on unless turned off; the seek
  // benchmark compares both). Any thread.
  void set_withdraw_unwanted(bool on) noexcept { withdraw_unwanted_.store(on); }
  // Asks the engine again for a piece that still has waiters (a read alert
  // may have been lost). Throws lt::system_error when the torrent is gone.
  void renew(velmora::piece_request const& r, std::int32_t deadline_ms);
  // Gives a piece a deadline without asking for its data, so that sequential
  // readers find it downloaded. Leaves pieces that have waiters alone, since
  // a deadline without the alert flag would cancel their read alert, and
  // pieces given the same or an earlier deadline in the last
  // read_ahead_memory: two readers at the same place (a seek's stream and
  // its time offset) then make one set of engine requests, and the second
  // does not push back the deadlines the first set.
  void read_ahead(lt::torrent_handle const& handle, std::int32_t piece, std::int32_t deadline_ms);
  void read_ahead(lt::torrent_handle const& handle, lt::sha1_hash const& torrent,
                  std::int32_t piece, std::int32_t deadline_ms);

  // For a torrent still without metadata whose file a stream waits for:
  // once the metadata has come and the torrent is ready, the file's first
  // pieces and its last piece (where containers keep their index) get
  // deadlines at once, from the engine's network thread, before any reader
  // opens the file. At most max_metadata_waits torrents (of
  // max_metadata_wait_files files each) are remembered; a torrent removed is
  // forgotten. Never throws.
  static constexpr std::size_t max_metadata_waits = 16;
  static constexpr std::size_t max_metadata_wait_files = 8;
  static constexpr std::int64_t metadata_first_bytes = 1024 * 1024;
  static constexpr std::int32_t metadata_max_first_pieces = 16;
  void prefetch_on_metadata(lt::torrent_handle const& handle, std::int32_t file_index) noexcept;

  static constexpr std::chrono::seconds read_ahead_memory{10};

  velmora::file_requests_stats stats() const;
  // Readers waiting for one piece now (tests and diagnostics).
  std::size_t waiters(lt::sha1_hash const& torrent, std::int32_t piece) const;
  // Sees every deadline given to the engine from now on; empty stops.
  void set_engine_observer(velmora::engine_observer observer);

 private:
  struct key {
    lt::sha1_hash torrent;
    std::int32_t piece;
    bool operator<(key const& o) const {
      if (torrent != o.torrent) return torrent < o.torrent;
      return piece < o.piece;
    }
  };
  struct waiter {
    std::uint64_t id;
    std::promise<piece_entry> promise;
  };
  struct entry {
    lt::torrent_handle handle;
    std::vector<waiter> waiters;  // in request order
    int aborted_renewals = 0;     // aborted reads asked for again
  };

  // Registers a waiter; `engine_call` says whether the engine must be asked.
  std::uint64_t add_waiter(key const& k, lt::torrent_handle const& handle,
                           std::future<piece_entry>& out, bool& engine_call);
  void ask_engine(lt::torrent_handle const& handle, lt::sha1_hash const& torrent,
                  std::int32_t piece, std::int32_t deadline_ms, velmora::engine_call_kind kind);
  void observe(lt::sha1_hash const& torrent, std::int32_t piece, velmora::engine_call_kind kind);
  // Records a read-ahead due at `due` unless one as urgent is remembered;
  // false when the engine need not be asked. Under mutex_.
  bool remember_read_ahead(key const& k, std::chrono::steady_clock::time_point due);
  // ask_engine for a waiter just added; a failed ask leaves no waiter behind.
  // False when the torrent is gone; other errors are thrown.
  bool ask_for_new_waiter(lt::torrent_handle const& handle, velmora::piece_request const& r,
                          std::int32_t deadline_ms);
  bool has_waiters(key const& k) const;
  void drop_waiter(velmora::piece_request const& r, bool withdraw_unwanted) noexcept;

  void on_read_piece(lt::read_piece_alert const& a);
  // An aborted read of a piece that has waiters is asked for again; false
  // when the waiters are to get the failure.
  bool renew_aborted_read(key const& k);
  void on_torrent_removed(lt::torrent_removed_alert const& a);
  void on_alerts_dropped(lt::alerts_dropped_alert const& a);
  void on_torrent_checked(lt::torrent_checked_alert const& a);

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  bool cancelled_ = false;
  std::map<key, entry> requests_;
  std::uint64_t next_id_ = 0;
  // Read-aheads given, with the time each piece is due.
  std::map<key, std::chrono::steady_clock::time_point> read_aheads_given_;
  // Files waited for, by torrent, until the torrent's metadata comes.
  std::map<lt::sha1_hash, std::vector<std::int32_t>> metadata_waits_;
  std::shared_ptr<velmora::engine_observer const> observer_;
  // The session the service was added to, until it aborts.
  std::optional<lt::session_handle> session_;

  std::atomic<bool> withdraw_unwanted_{true};
  std::atomic<std::uint64_t> engine_requests_{0};
  std::atomic<std::uint64_t> read_aheads_{0};
  std::atomic<std::uint64_t> deliveries_{0};
  std::atomic<std::uint64_t> rerequests_{0};
};

}  // namespace velmora
