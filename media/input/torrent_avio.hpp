#pragma once
// An FFmpeg I/O context (read-only, seekable) over one file of a torrent.
// Every byte FFmpeg asks for is read through the piece-read service, which
// waits for pieces still downloading; the file on disk is never opened.
//
// One object per request thread; it takes no locks. Neither copied nor moved:
// FFmpeg holds its address.
#include <cstdint>
#include <span>

#include <libtorrent/torrent_handle.hpp>

#include "core/pieces/torrent_reader.hpp"

extern "C" {
#include <libavformat/avio.h>
}

class file_requests;

class torrent_avio {
 public:
  // The largest I/O buffer: one piece, but no more than this, so that memory
  // per open input stays bounded for torrents with huge pieces.
  static constexpr int max_buffer_size = 4 * 1024 * 1024;

  // Throws std::invalid_argument "Invalid torrent handle" (no metadata yet),
  // std::out_of_range "Invalid file index", std::runtime_error "Failed to
  // allocate avio buffer" / "Failed to allocate avio context"; an invalid
  // handle's lt::system_error passes through. `options` go to every piece
  // read (its stop predicate ends a waiting read).
  torrent_avio(lt::torrent_handle const& handle, std::int32_t file_index, file_requests& requests,
               velmora::reader_options options = {});
  ~torrent_avio();
  torrent_avio(torrent_avio const&) = delete;
  torrent_avio& operator=(torrent_avio const&) = delete;

  AVIOContext* context() const noexcept { return context_; }
  std::int64_t position() const noexcept { return position_; }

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

  file_requests* requests_;
  AVIOContext* context_ = nullptr;
  lt::torrent_handle handle_;
  std::int32_t file_index_;
  std::int64_t position_ = 0;
  velmora::reader_options options_;
};
