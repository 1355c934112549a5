#pragma once
// A torrent file opened for demuxing: the torrent-backed I/O context plus the
// FFmpeg format context probed on it, stream information already found. One
// per request that reads media; it belongs to that request's thread.
#include <cstdint>
#include <utility>

#include <libtorrent/torrent_handle.hpp>

#include "media/input/torrent_avio.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

class media_input {
 public:
  // How much the stream search may read before the first packet goes out:
  // FFmpeg's defaults (5 MB, 5 to 7 s of media) cost seconds of download
  // on a torrent that is still coming in, and every stream of the formats
  // served shows itself well within these.
  static constexpr std::int64_t probe_bytes = 2 * 1024 * 1024;
  static constexpr std::int64_t analyze_microseconds = 2'000'000;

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

  // Asks for the pieces that avformat_seek_file(format(), -1, 0, target_us,
  // INT64_MAX, 0) and the reads after it will need (seek_prefetch.hpp):
  // before the seek with `sought` false, after it with true, when the
  // demuxer's index or position says where it went.
  void prefetch_seek(std::int64_t target_us, bool sought) noexcept;

  // Hands the input to another request: its reads take `options` from now
  // on (torrent_avio::set_options).
  void set_reader_options(velmora::reader_options options) {
    avio_.set_options(std::move(options));
  }

  // The demuxer context: streams, duration, av_read_frame, avformat_seek_file.
  AVFormatContext* format() const noexcept { return format_; }
  torrent_avio& avio() noexcept { return avio_; }

 private:
  torrent_avio avio_;
  AVFormatContext* format_ = nullptr;
};

}  // namespace velmora
