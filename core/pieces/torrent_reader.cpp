#include "core/pieces/torrent_reader.hpp"

#include <algorithm>
#include <utility>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/base/config.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/pieces/range_presence.hpp"

namespace velmora {

using velmora::piece_read_errc;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void throw_range(piece_read_errc e) { throw velmora::unsatisfiable_range(e); }

piece_read_errc engine_failure(lt::system_error const& e) {
  return e.code() == lt::errors::invalid_torrent_handle ? piece_read_errc::torrent_removed
                                                        : piece_read_errc::engine_error;
}

}  // namespace

torrent_reader::torrent_reader(lt::torrent_handle const& handle, lt::file_storage const& files,
                               std::int32_t file_index, std::int64_t offset, std::int64_t length,
                               file_requests& requests, velmora::reader_options options)
    : handle_(handle), requests_(requests), options_(std::move(options)) {
  stall_timeout_ = options_.stall_timeout > 0ms ? options_.stall_timeout
                                                : velmora::current_config().stall_timeout;
  if (stall_timeout_ <= 0ms) stall_timeout_ = 1ms;

  // Checked before anything is mapped, against the file itself: a range that
  // runs past the file's end would otherwise read the next file's bytes.
  if (offset < 0) throw_range(piece_read_errc::invalid_offset);
  if (length < 0) throw_range(piece_read_errc::invalid_length);
  if (file_index < 0 || file_index >= files.num_files()) throw_range(piece_read_errc::invalid_file);
  lt::file_index_t const file{file_index};
  std::int64_t const size = files.file_size(file);
  if (length == 0) {
    if (offset > size) throw_range(piece_read_errc::invalid_offset);
    return;  // nothing to read: the first next_buffer is the end
  }
  if (offset >= size) throw_range(piece_read_errc::invalid_offset);
  if (length > size - offset) throw_range(piece_read_errc::invalid_length);

  num_pieces_ = files.num_pieces();
  lt::peer_request const first = files.map_file(file, offset, 0);
  lt::peer_request const last = files.map_file(file, offset + length - 1, 0);
  if (static_cast<std::int32_t>(first.piece) >= num_pieces_)
    throw_range(piece_read_errc::invalid_offset);
  if (static_cast<std::int32_t>(last.piece) >= num_pieces_)
    throw_range(piece_read_errc::invalid_length);
  next_piece_ = static_cast<std::int32_t>(first.piece);
  last_piece_ = static_cast<std::int32_t>(last.piece);
  first_offset_ = first.start;
  last_length_ = last.start + 1 - (first.piece == last.piece ? first.start : 0);

  std::int64_t const piece_length = std::max(files.piece_length(), 1);
  std::int64_t const by_bytes = (options_.window_bytes + piece_length - 1) / piece_length;
  std::int32_t const lo = std::max(options_.min_window_pieces, 1);
  std::int32_t const hi = std::max(options_.max_window_pieces, lo);
  full_window_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(by_bytes, lo, hi));
  window_ = options_.initial_window_pieces > 0
                ? std::min(options_.initial_window_pieces, full_window_)
                : full_window_;
  key_ = velmora::torrent_key(handle_.info_hashes());

  // A paused torrent will not download anything: refuse the whole range now,
  // before any byte goes out, rather than waiting for a piece that never comes.
  paused_ = bool(handle_.flags() & lt::torrent_flags::paused);
  if (paused_ && !velmora::range_downloaded(handle_, files, file_index, offset, length))
    throw_range(piece_read_errc::piece_not_available);

  try {
    fill_window();
  } catch (...) {
    release_all();
    throw;
  }
  read_ahead();
}

torrent_reader::~torrent_reader() { release_all(); }

void torrent_reader::request_next() {
  velmora::piece_request r = requests_.request(handle_, key_, next_piece_, piece_deadline_ms);
  if (!r) throw velmora::piece_read_failed(piece_read_errc::request_failed);
  pending_.push_back(pending_piece{std::move(r), clock_type::now()});
  ++next_piece_;
}

void torrent_reader::fill_window() {
  while (static_cast<std::int32_t>(pending_.size()) < window_ && next_piece_ <= last_piece_)
    request_next();
}

void torrent_reader::read_ahead() noexcept {
  // The piece after those requested gets a later deadline without asking for
  // its data, so that a sequential reader finds it downloaded.
  if (paused_ || next_piece_ >= num_pieces_ || next_piece_ == read_ahead_sent_) return;
  read_ahead_sent_ = next_piece_;
  try {
    requests_.read_ahead(handle_, key_, next_piece_, read_ahead_deadline_ms);
  } catch (...) {
    // Only a hint: the piece is requested properly when the window gets there.
  }
}

std::int32_t torrent_reader::held_pieces() const {
  std::int32_t n = 0;
  for (auto const& p : pending_)
    if (p.request.future.wait_for(0s) == std::future_status::ready) ++n;
  return n;
}

void torrent_reader::release_all() noexcept {
  for (auto const& p : pending_) requests_.release(p.request);
  pending_.clear();
}

void torrent_reader::abandon() noexcept {
  if (!error_ && !complete()) error_ = make_error_code(piece_read_errc::stopped);
  for (auto const& p : pending_) requests_.withdraw(p.request);
  pending_.clear();
}

void torrent_reader::fail(piece_read_errc e) noexcept {
  if (!error_) error_ = make_error_code(e);
  release_all();
}

bool torrent_reader::wait_front() {
  pending_piece& front = pending_.front();
  // The stop predicate is looked at between slices. A seek's new stream
  // waits until the one it replaces has ended, and that one usually waits
  // here for a piece: with 250 ms slices the seek benchmark's new streams
  // opened their input up to a quarter of a second late.
  auto const slice = std::clamp<std::chrono::milliseconds>(stall_timeout_ / 8, 5ms, 25ms);
  auto const poll_every = std::clamp<std::chrono::milliseconds>(stall_timeout_ / 4, 10ms, 1000ms);
  auto last_progress = clock_type::now();
  auto next_poll = last_progress;
  std::int64_t last_downloaded = -1;

  for (;;) {
    if (front.request.future.wait_for(slice) == std::future_status::ready) return true;
    auto const now = clock_type::now();
    if (options_.stop && options_.stop()) {
      fail(piece_read_errc::stopped);
      return false;
    }
    if (requests_.cancelled()) {
      fail(piece_read_errc::cancelled);
      return false;
    }
    if (!handle_.is_valid()) {
      fail(piece_read_errc::torrent_removed);
      return false;
    }
    try {
      if (now >= next_poll) {
        // Any payload arriving for the torrent counts as progress: a slow
        // swarm keeps the wait alive, a dead one lets it end.
        next_poll = now + poll_every;
        std::int64_t const downloaded = handle_.status({}).total_payload_download;
        if (last_downloaded >= 0 && downloaded != last_downloaded) last_progress = now;
        last_downloaded = downloaded;
      }
      if (now - front.asked >= options_.renew_interval) {
        // Every piece still awaited is asked for again, front first, so
        // that the engine keeps them in the order they are needed.
        for (auto& p : pending_) {
          if (p.request.future.wait_for(0s) == std::future_status::ready) continue;
          p.asked = now;
          requests_.renew(p.request, piece_deadline_ms);
        }
      }
    } catch (lt::system_error const& e) {
      fail(engine_failure(e));
      return false;
    }
    if (now - last_progress >= stall_timeout_) {
      fail(piece_read_errc::stalled);
      return false;
    }
  }
}

reader_buffer torrent_reader::next_buffer() {
  if (error_ || pending_.empty()) return {};
  try {
    max_held_ = std::max(max_held_, held_pieces());
    if (!wait_front()) return {};
    pending_piece& front = pending_.front();
    piece_entry entry;
    try {
      entry = front.request.future.get();
    } catch (...) {
      // The request was dropped: the torrent's removal or the service's cancel.
      fail(requests_.cancelled() ? piece_read_errc::cancelled : piece_read_errc::torrent_removed);
      return {};
    }
    max_held_ = std::max(max_held_, held_pieces());

    std::int32_t const piece = front.request.piece;
    std::int32_t const length =
        (piece == last_piece_ && last_length_ != 0) ? last_length_ : entry.size - first_offset_;
    // A failed engine read has no buffer; a buffer too short for the range
    // must never let the caller read past its end.
    if (!entry.buffer || entry.piece != piece || length <= 0 ||
        first_offset_ + length > entry.size) {
      fail(piece_read_errc::read_failed);
      return {};
    }
    reader_buffer out{entry.buffer, first_offset_, length};
    first_offset_ = 0;
    pending_.pop_front();
    if (window_ < full_window_) window_ = std::min(full_window_, window_ * 2);

    try {
      fill_window();
    } catch (velmora::piece_read_failed const&) {
      fail(requests_.cancelled() ? piece_read_errc::cancelled : piece_read_errc::torrent_removed);
    } catch (lt::system_error const& e) {
      fail(engine_failure(e));
    }
    if (!error_) read_ahead();
    return out;  // a failure while refilling surfaces at the next call
  } catch (...) {
    fail(piece_read_errc::engine_error);
    return {};
  }
}

}  // namespace velmora
