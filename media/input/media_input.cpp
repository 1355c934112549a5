#include "media/input/media_input.hpp"

#include <new>
#include <stdexcept>
#include <string_view>

#include "media/input/avio_errors.hpp"
#include "media/input/demuxer_policy.hpp"
#include "media/input/seek_prefetch.hpp"

namespace velmora {
namespace {

bool is_mpegts(AVFormatContext const& ctx) {
  return ctx.iformat != nullptr && std::string_view(ctx.iformat->name) == "mpegts";
}

}  // namespace

media_input::media_input(lt::torrent_handle const& handle, std::int32_t file_index,
                         file_requests& requests, velmora::reader_options options)
    : avio_(handle, file_index, requests, std::move(options)) {
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) throw std::runtime_error("Failed to allocate avformat context");
  ctx->pb = avio_.context();
  ctx->probesize = probe_bytes;
  ctx->max_analyze_duration = analyze_microseconds;
  if (velmora::restrict_input(*ctx) < 0) {
    avformat_free_context(ctx);
    throw std::bad_alloc();
  }

  // The demuxer is chosen by probing the bytes; on failure FFmpeg frees ctx.
  int r = avformat_open_input(&ctx, nullptr, nullptr, nullptr);
  if (r < 0) {
    avformat_close_input(&ctx);
    if (r == velmora::avio_piece_not_available) throw std::out_of_range("piece not available");
    throw std::invalid_argument("Failed to open input stream");
  }
  // MPEG-TS names no frame rate, and the stream search would read on for
  // 20 frames of every video stream to guess it (a megabyte and more of an
  // HD stream, seconds of download) although the parameters the streams
  // need come with their first frames; nothing here uses the guess.
  if (is_mpegts(*ctx)) ctx->fps_probe_size = 0;
  r = avformat_find_stream_info(ctx, nullptr);
  if (r < 0) {
    avformat_close_input(&ctx);
    if (r == velmora::avio_piece_not_available) throw std::out_of_range("piece not available");
    throw std::invalid_argument("Failed to retrieve input stream information");
  }
  format_ = ctx;
}

void media_input::prefetch_seek(std::int64_t target_us, bool sought) noexcept {
  std::int64_t const size = avio_.file_size();
  velmora::byte_span const span = velmora::seek_reads(*format_, size, target_us, sought);
  if (span.length > 0) avio_.prefetch(span.offset, span.length);
}

media_input::~media_input() { avformat_close_input(&format_); }

}  // namespace velmora
