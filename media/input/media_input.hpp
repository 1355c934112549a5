#pragma once
// A torrent file opened for demuxing: the torrent-backed I/O context plus the
// FFmpeg format context probed on it, stream information already found. One
// per request that reads media; it belongs to that request's thread.
#include <cstdint>

#include <libtorrent/torrent_handle.hpp>

#include "media/input/torrent_avio.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

class media_input {
 public:
  // Throws what torrent_avio throws, std::runtime_error "Failed to allocate
  // avformat context", std::out_of_range "piece not available" when a piece
  // the demuxer needs cannot be had now, std::invalid_argument "Failed to
  // open input stream" (also for a file no allowed demuxer takes) or "Failed
  // to retrieve input stream information".
  media_input(lt::torrent_handle const& handle, std::int32_t file_index, file_requests& requests,
              velmora::reader_options options = {});
  ~media_input();
  media_input(media_input const&) = delete;
  media_input& operator=(media_input const&) = delete;

  // The demuxer context: streams, duration, av_read_frame, avformat_seek_file.
  AVFormatContext* format() const noexcept { return format_; }
  torrent_avio& avio() noexcept { return avio_; }

 private:
  torrent_avio avio_;
  AVFormatContext* format_ = nullptr;
};
