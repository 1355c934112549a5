#pragma once
// An FFmpeg I/O context (read-only, seekable) over one file of a torrent.
// Every byte FFmpeg asks for is read through the piece-read service, which
// waits for pieces still downloading; the file on disk is never opened.
//
// Reads go through one reader that lives from read to read and asks for the
// pieces ahead of the position (its window starts at one piece and grows
// while the reads stay sequential), so the engine fetches the next pieces
// while FFmpeg works on the current one. A seek only moves the position; the
// next read starts a new reader when the position left the one it has. The
// last piece handed out is kept, so a demuxer that steps back inside it
// reads nothing again. When the input is destroyed, the pieces its reader
// still awaited lose their deadlines unless another reader waits for them.
//
// One object per request thread; it takes no locks. Neither copied nor moved:
// FFmpeg holds its address.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/pieces/torrent_reader.hpp"

extern "C" {
#include <libavformat/avio.h>
}

namespace velmora {

class file_requests;

class torrent_avio {
 public:
  // FFmpeg's own buffer: small, since the reader already holds the current
  // piece. Demuxers read packets larger than it straight from the piece into
  // the packet, and a refill stays in the CPU's cache.
  static constexpr int buffer_size = 64 * 1024;
  // The most one read callback hands out (a direct read into a big packet).
  static constexpr int max_read_size = 4 * 1024 * 1024;

  // Throws std::invalid_argument "Invalid torrent handle" (no metadata yet),
  // std::out_of_range "Invalid file index", std::runtime_error "Failed to
  // allocate avio buffer" / "Failed to allocate avio context"; an invalid
  // handle's lt::system_error passes through. `options` go to every piece
  // read (its stop predicate ends a waiting read; its window bounds how far
  // ahead pieces are asked for).
  torrent_avio(lt::torrent_handle const& handle, std::int32_t file_index, file_requests& requests,
               velmora::reader_options options = {});
  ~torrent_avio();
  torrent_avio(torrent_avio const&) = delete;
  torrent_avio& operator=(torrent_avio const&) = delete;

  AVIOContext* context() const noexcept { return context_; }
  std::int64_t position() const noexcept { return position_; }
  std::int64_t file_size() const noexcept { return file_size_; }
  lt::torrent_handle const& handle() const noexcept { return handle_; }
  // Takes the options of the reads from now on (another request's stop
  // predicate): the current reader, made with the old ones, is dropped and
  // the next read that needs one starts a new one.
  void set_options(velmora::reader_options options);

  // Asks for the pieces of the file's bytes [offset, offset + length) with
  // deadlines in file order (at most max_prefetch_pieces), without waiting
  // for them: a read that gets there later finds them downloaded or on the
  // way. Pieces a reader already waits for keep their request. Only a hint:
  // engine errors are swallowed.
  static constexpr std::int32_t max_prefetch_pieces = 32;
  static constexpr std::int32_t prefetch_deadline_step_ms = 20;
  void prefetch(std::int64_t offset, std::int64_t length) noexcept;

  // FFmpeg's read callback: the bytes read (fewer than asked is normal),
  // AVERROR_EOF at the end of the file, or a negative error (avio_errors.hpp).
  static int read_packet(void* opaque, std::uint8_t* buffer, int size) noexcept;
  // FFmpeg's seek callback: SEEK_SET, SEEK_CUR, SEEK_END and AVSEEK_SIZE.
  // The new position (0 to the file size, both included), the size for
  // AVSEEK_SIZE, or a negative error; a refused seek leaves the position.
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) noexcept;

 private:
  int read(std::span<std::uint8_t> out);
  std::int64_t seek_to(std::int64_t offset, int whence);
  // Makes the held buffer cover position_, moving or replacing the reader as
  // needed; false (with error set) when no byte could be had. `wanted` is
  // how many bytes the current read still needs.
  bool fetch(std::int64_t wanted, std::error_code& error);
  void open_reader(std::int64_t wanted);
  bool holds(std::int64_t offset) const noexcept {
    return held_ && offset >= held_start_ && offset < held_start_ + held_.length;
  }

  file_requests* requests_;
  AVIOContext* context_ = nullptr;
  lt::torrent_handle handle_;
  std::int32_t file_index_;
  std::int64_t position_ = 0;
  velmora::reader_options options_;

  std::shared_ptr<lt::torrent_info const> info_;  // the metadata does not change
  std::int64_t file_size_ = 0;
  std::optional<torrent_reader> reader_;
  std::int64_t reader_next_ = 0;  // file offset of the reader's next buffer
  reader_buffer held_;            // the last buffer handed out
  std::int64_t held_start_ = 0;   // file offset of held_.data()
};

}  // namespace velmora
