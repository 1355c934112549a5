#include "media/input/torrent_avio.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/engine/torrent_key.hpp"
#include "core/pieces/file_requests.hpp"
#include "core/pieces/piece_read_error.hpp"
#include "media/input/avio_errors.hpp"

extern "C" {
#include <libavutil/mem.h>
}

namespace velmora {

namespace {

using velmora::avio_failed;
using velmora::avio_piece_not_available;
using velmora::avio_torrent_gone;

// How many of n bytes from `offset` in the file to read at once: a range that
// crosses a piece boundary stops at the last boundary it reaches, so that the
// next read starts on a boundary and a sequential reader has every piece read
// from the engine once.
std::int64_t piece_aligned(lt::file_storage const& fs, lt::file_index_t file, std::int64_t offset,
                           std::int64_t n) {
  std::int64_t const piece = fs.piece_length();
  if (piece <= 0) return n;
  std::int64_t const start = fs.file_offset(file) + offset;
  std::int64_t const end = start + n;
  std::int64_t const boundary = end - end % piece;
  return boundary > start ? boundary - start : n;
}

int error_of_exception(lt::torrent_handle const& h) noexcept {
  try {
    throw;
  } catch (std::out_of_range const&) {
    return avio_piece_not_available;
  } catch (lt::system_error const& e) {
    return e.code() == lt::errors::invalid_torrent_handle ? avio_torrent_gone : avio_failed;
  } catch (velmora::piece_read_failed const&) {
    // Requests fail when the torrent went away or the service was cancelled.
    try {
      return h.is_valid() ? avio_failed : avio_torrent_gone;
    } catch (...) {
      return avio_failed;
    }
  } catch (std::bad_alloc const&) {
    return AVERROR(ENOMEM);
  } catch (...) {
    return avio_failed;
  }
}

}  // namespace

torrent_avio::torrent_avio(lt::torrent_handle const& handle, std::int32_t file_index,
                           file_requests& requests, velmora::reader_options options)
    : requests_(&requests), handle_(handle), file_index_(file_index), options_(std::move(options)) {
  info_ = handle_.torrent_file();
  if (!info_) throw std::invalid_argument("Invalid torrent handle");
  if (file_index < 0 || file_index >= info_->num_files())
    throw std::out_of_range("Invalid file index");
  file_size_ = info_->files().file_size(lt::file_index_t{file_index});

  int const size = std::clamp(info_->piece_length(), 1, buffer_size);
  auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<std::size_t>(size)));
  if (buffer == nullptr) throw std::runtime_error("Failed to allocate avio buffer");
  context_ = avio_alloc_context(buffer, size, 0, this, &torrent_avio::read_packet, nullptr,
                                &torrent_avio::seek);
  if (context_ == nullptr) {
    av_free(buffer);
    throw std::runtime_error("Failed to allocate avio context");
  }
  // Containers often keep their index at the end (Matroska's Cues, an MP4
  // whose moov was written last), and demuxers read it when they open or
  // seek: its piece is asked for now, beside the first ones, rather than
  // when the demuxer gets there.
  if (file_size_ > 0) {
    lt::peer_request const last =
        info_->files().map_file(lt::file_index_t{file_index}, file_size_ - 1, 1);
    requests_->read_ahead(handle_, static_cast<std::int32_t>(last.piece),
                          torrent_reader::piece_deadline_ms);
  }
}

torrent_avio::~torrent_avio() {
  // The input is closed: pieces its reader still awaited are wanted no more.
  if (reader_) reader_->abandon();
  // FFmpeg may have replaced the buffer it was given: free its current one.
  if (context_ != nullptr) av_freep(&context_->buffer);
  avio_context_free(&context_);
}

void torrent_avio::set_options(velmora::reader_options options) {
  reader_.reset();
  options_ = std::move(options);
}

void torrent_avio::prefetch(std::int64_t offset, std::int64_t length) noexcept {
  offset = std::clamp<std::int64_t>(offset, 0, file_size_);
  length = std::min(length, file_size_ - offset);
  if (length <= 0) return;
  try {
    lt::file_storage const& fs = info_->files();
    lt::file_index_t const file{file_index_};
    auto const first = static_cast<std::int32_t>(fs.map_file(file, offset, 0).piece);
    auto const last =
        std::min(static_cast<std::int32_t>(fs.map_file(file, offset + length - 1, 0).piece),
                 first + max_prefetch_pieces - 1);
    lt::sha1_hash const key = velmora::torrent_key(handle_.info_hashes());
    for (std::int32_t p = first; p <= last; ++p)
      requests_->read_ahead(
          handle_, key, p,
          torrent_reader::piece_deadline_ms + (p - first) * prefetch_deadline_step_ms);
  } catch (...) {
    // The reads ask for the pieces themselves when they get there.
  }
}

int torrent_avio::read_packet(void* opaque, std::uint8_t* buffer, int size) noexcept {
  auto* self = static_cast<torrent_avio*>(opaque);
  if (self == nullptr || buffer == nullptr || size <= 0) return AVERROR(EINVAL);
  try {
    return self->read({buffer, static_cast<std::size_t>(size)});
  } catch (...) {
    return error_of_exception(self->handle_);
  }
}

std::int64_t torrent_avio::seek(void* opaque, std::int64_t offset, int whence) noexcept {
  auto* self = static_cast<torrent_avio*>(opaque);
  if (self == nullptr) return avio_failed;
  try {
    return self->seek_to(offset, whence);
  } catch (...) {
    return avio_failed;
  }
}

int torrent_avio::read(std::span<std::uint8_t> out) {
  // Only the handle is asked: the metadata was taken at construction, and
  // every other engine call would wait for the engine's network thread.
  if (!handle_.is_valid()) return avio_torrent_gone;
  if (position_ >= file_size_) return AVERROR_EOF;
  lt::file_storage const& fs = info_->files();
  std::int64_t n =
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), file_size_ - position_);
  n = std::min<std::int64_t>(n, max_read_size);
  n = piece_aligned(fs, lt::file_index_t{file_index_}, position_, n);

  std::int64_t copied = 0;
  std::error_code error;
  while (copied < n) {
    if (!holds(position_)) {
      try {
        if (!fetch(n - copied, error)) break;
      } catch (...) {
        // Bytes already copied are handed out; the failure comes back with
        // the next read, which starts here again.
        if (copied > 0) break;
        throw;
      }
    }
    std::int64_t const at = position_ - held_start_;
    auto const len = std::min<std::int64_t>(held_.length - at, n - copied);
    std::memcpy(out.data() + copied, held_.data() + at, static_cast<std::size_t>(len));
    copied += len;
    position_ += len;
  }
  if (copied > 0) return static_cast<int>(copied);
  // Nothing arrived: say why rather than 0, which FFmpeg would not take as
  // the end and would ask again for ever.
  return velmora::avio_error_for(error);
}

void torrent_avio::open_reader(std::int64_t wanted) {
  reader_.reset();
  velmora::reader_options options = options_;
  // A new reader starts with one piece and widens as the reads go on from
  // there: the first piece comes soonest when nothing else is asked for
  // with it (on a torrent still downloading, the next pieces would share
  // its bandwidth), and a reader dropped after a seek asked for little.
  if (options.initial_window_pieces <= 0) options.initial_window_pieces = 1;
  lt::file_storage const& fs = info_->files();
  try {
    reader_.emplace(handle_, fs, file_index_, position_, file_size_ - position_, *requests_,
                    options);
  } catch (velmora::unsatisfiable_range const& e) {
    if (e.code() != velmora::piece_read_errc::piece_not_available) throw;
    // A paused torrent lacks a piece somewhere ahead: read only what this
    // call needs, which fails the same way when those pieces are missing.
    reader_.emplace(handle_, fs, file_index_, position_, wanted, *requests_, options);
  }
  reader_next_ = position_;
}

bool torrent_avio::fetch(std::int64_t wanted, std::error_code& error) {
  std::int64_t const piece = std::max(info_->piece_length(), 1);
  // A reader of a paused torrent may cover only one read; one more reader
  // then goes on from its end.
  for (int readers = 0; readers < 2; ++readers) {
    // A short step forward is read through; anything else is a new reader.
    bool const keep = reader_ && position_ >= reader_next_ && position_ - reader_next_ < piece;
    if (!keep) open_reader(wanted);
    for (;;) {
      reader_buffer b = reader_->next_buffer();
      if (!b) break;
      held_ = std::move(b);
      held_start_ = reader_next_;
      reader_next_ += held_.length;
      if (position_ < reader_next_) return true;
    }
    error = reader_->error();
    reader_.reset();
    if (error) return false;
  }
  error = velmora::make_error_code(velmora::piece_read_errc::engine_error);
  return false;
}

std::int64_t torrent_avio::seek_to(std::int64_t offset, int whence) {
  // Only the position moves: the next read decides whether the reader it
  // has still serves it.
  if (!handle_.is_valid()) return avio_torrent_gone;
  std::int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END: base = file_size_; break;
    case AVSEEK_SIZE: return file_size_;
    default: return avio_failed;  // also a mode with AVSEEK_FORCE added
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return avio_failed;
  if (target < 0 || target > file_size_) return avio_failed;
  position_ = target;
  return target;
}

}  // namespace velmora
