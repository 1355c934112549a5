#pragma once
// Reads one byte range of one file of a torrent, piece by piece, waiting for
// pieces that are still downloading. One reader per read, on the caller's
// thread; not shared between threads.
//
// Contract (the file downloader and the media input rely on it):
// - The constructor validates the range and throws before anything is read:
//   `velmora::unsatisfiable_range` (a std::out_of_range; answer 416) for a
//   file index, offset or length outside the file, and for a paused torrent
//   that lacks any piece of the range; `velmora::piece_read_failed` (a
//   std::runtime_error; answer 500) when the pieces can not be requested
//   (service cancelled, torrent gone); engine errors (lt::system_error, 500)
//   pass through. `velmora::piece_read_error_of` and
//   `velmora::piece_read_http_status` map any of them to a code and a status.
// - A range of length 0 (offset at most the file's size) is valid and yields
//   the end at once.
// - `next_buffer` returns the range's bytes in order: the tail of the first
//   piece, middle pieces whole, the head of the last piece. An empty buffer
//   means the end; `error()` then tells a complete range (no error) from one
//   that ended early (stalled, stopped, cancelled, torrent_removed,
//   read_failed, ...). Once it has returned an empty buffer it always does.
// - Memory is bounded: only a window of pieces (a few MiB, at least two
//   pieces) is requested ahead of the caller and refilled as buffers go out.
//   Requests for the same piece by several readers share one engine read.
// - Waits end when nothing arrives for the stall timeout (the torrent's
//   download counter not moving counts as nothing), when the stop predicate
//   says so, when the service is cancelled or when the torrent is removed.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <system_error>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/pieces/file_requests.hpp"
#include "core/pieces/piece_read_error.hpp"
#include "core/pieces/reader_buffer.hpp"

namespace velmora {

struct reader_options {
  // Asked while waiting; true ends the wait with `stopped` (client gone,
  // server stopping). May be empty.
  std::function<bool()> stop;
  // How long a wait may go without anything arriving; 0 takes
  // current_config().stall_timeout.
  std::chrono::milliseconds stall_timeout{0};
  // How long a waiting piece goes before the engine is asked for it again
  // (its read alert may have been lost).
  std::chrono::milliseconds renew_interval{5000};
  // Bytes requested ahead of the caller, rounded to whole pieces and kept
  // between min_window_pieces and max_window_pieces.
  std::int64_t window_bytes = 4 * 1024 * 1024;
  std::int32_t min_window_pieces = 2;
  std::int32_t max_window_pieces = 64;
  // When above 0, the window starts at this many pieces and doubles with
  // each buffer handed out until it is full: a reader that may be dropped
  // soon (a demuxer seeking about) then asks for little it never uses.
  std::int32_t initial_window_pieces = 0;
};

class torrent_reader {
 public:
  static constexpr std::int32_t piece_deadline_ms = 500;
  static constexpr std::int32_t read_ahead_deadline_ms = 1000;

  torrent_reader(lt::torrent_handle const& handle, lt::file_storage const& files,
                 std::int32_t file_index, std::int64_t offset, std::int64_t length,
                 file_requests& requests, velmora::reader_options options = {});
  ~torrent_reader();
  torrent_reader(torrent_reader const&) = delete;
  torrent_reader& operator=(torrent_reader const&) = delete;

  // Blocks until the next piece of the range is there; see the contract above.
  reader_buffer next_buffer();

  // The caller is done with the file (its stream ended): the pieces still
  // awaited are let go and their deadlines withdrawn where no other reader
  // waits for them (file_requests::withdraw). The read ends with `stopped`.
  void abandon() noexcept;

  // Why the last empty buffer came; no error while reading or when complete.
  std::error_code error() const noexcept { return error_; }
  // The range was read whole.
  bool complete() const noexcept {
    return !error_ && pending_.empty() && next_piece_ > last_piece_;
  }

  // For tests and diagnostics: pieces requested ahead (the largest window
  // reached), pieces delivered but not yet handed out (now, and the most seen
  // at once).
  std::int32_t window_pieces() const noexcept { return window_; }
  std::int32_t held_pieces() const;
  std::int32_t max_held_pieces() const noexcept { return max_held_; }

 private:
  struct pending_piece {
    velmora::piece_request request;
    std::chrono::steady_clock::time_point asked;
  };

  void fill_window();
  void request_next();
  void read_ahead() noexcept;
  // Waits for the front piece; false (with error_ set) when the wait ends
  // without it.
  bool wait_front();
  void fail(velmora::piece_read_errc e) noexcept;
  void release_all() noexcept;

  lt::torrent_handle handle_;
  lt::sha1_hash key_;  // the torrent's key, asked for once
  file_requests& requests_;
  velmora::reader_options options_;
  std::chrono::milliseconds stall_timeout_{};

  std::int32_t num_pieces_ = 0;
  std::int32_t last_piece_ = -1;  // last piece of the range
  std::int32_t next_piece_ = 0;   // next piece to request
  std::int32_t read_ahead_sent_ = -1;
  bool paused_ = false;
  std::int32_t window_ = 0;       // pieces requested ahead now
  std::int32_t full_window_ = 0;  // what window_ grows to

  std::deque<pending_piece> pending_;  // in piece order
  std::int32_t first_offset_ = 0;
  std::int32_t last_length_ = 0;
  std::int32_t max_held_ = 0;
  std::error_code error_;
};

}  // namespace velmora
