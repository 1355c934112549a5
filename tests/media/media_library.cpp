/*
 * Seeds a folder through a loopback torrent session and gives FFmpeg views of the same files, so
 * that tests can compare the two paths. A test takes the seeded handle for its torrent-backed
 * input, opens the file again with direct_input, and runs both contexts through describe_streams
 * and read_packets. logged_input demuxes a file through its own read and seek callbacks, and the
 * ranges logged there show which bytes a demuxer touched. Packet reading continues from the
 * context's current position, so earlier reads and seeks affect the result.
 */
#include "tests/media/media_library.hpp"

#include <ostream>
#include <stdexcept>

#include <unistd.h>

#include <fmt/format.h>

#include "media/input/media_input.hpp"
#include "tests/support/media_fixtures.hpp"

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/mem.h>
}

namespace velmora::test {

seeded_library::seeded_library(std::filesystem::path root, int piece_size, lt::settings_pack extra)
    : root_(std::move(root)) {
  // The torrent is built from root_, since root has been moved from by now. The same root_ is the
  // save path, so the session finds the content already in place.
  info_ = torrent_of_folder(root_, "content", piece_size);
  session_ = std::make_unique<piece_session>(std::move(extra));
  handle_ = session_->add(info_, root_.string());
  if (!piece_session::wait_seeding(handle_)) throw std::runtime_error("seeding did not start");
}

direct_input::direct_input(std::filesystem::path const& file) {
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + file.string());
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    // A constructor that throws gets no destructor call, so the context is closed here. The failed
    // open above needs no such step: FFmpeg frees the context itself.
    avformat_close_input(&ctx);
    throw std::runtime_error("no stream information in " + file.string());
  }
}

direct_input::~direct_input() { avformat_close_input(&ctx); }

// Lives in the namespace of packet_digest so that GoogleTest finds it and prints readable packets
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, packet_digest const& p) {
  return os << fmt::format("{{stream {} pts {} dts {} dur {} size {} flags {} crc {:08x}}}",
                           p.stream, p.pts, p.dts, p.duration, p.size, p.flags, p.crc);
}

std::vector<packet_digest> read_packets(AVFormatContext* ctx, std::size_t limit, int* end_code) {
  std::vector<packet_digest> out;
  AVPacket* pkt = av_packet_alloc();
  AVCRC const* table = av_crc_get_table(AV_CRC_32_IEEE);
  int r = 0;
  // The limit is tested first, so no packet is read and then dropped. Stopping at the limit leaves
  // r at zero or above; a negative r means the end or an error.
  while (out.size() < limit && (r = av_read_frame(ctx, pkt)) >= 0) {
    packet_digest d;
    d.stream = pkt->stream_index;
    d.pts = pkt->pts;
    d.dts = pkt->dts;
    d.duration = pkt->duration;
    d.size = pkt->size;
    d.flags = pkt->flags;
    // The checksum stands in for the payload, which is gone once the packet is unreferenced below.
    d.crc = av_crc(table, 0, pkt->data, static_cast<std::size_t>(pkt->size));
    out.push_back(d);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (end_code) *end_code = r;
  return out;
}

std::vector<std::string> describe_streams(AVFormatContext const* ctx) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVCodecParameters const* p = ctx->streams[i]->codecpar;
    // Only the length of the extradata is recorded, not its bytes. The fallback "?" covers a media
    // type for which FFmpeg returns a null name.
    out.push_back(fmt::format("{} {} profile {} level {} {}x{} {} Hz extradata {} tb {}/{}",
                              av_get_media_type_string(p->codec_type) ?: "?",
                              avcodec_get_name(p->codec_id), p->profile, p->level, p->width,
                              p->height, p->sample_rate, p->extradata_size,
                              ctx->streams[i]->time_base.num, ctx->streams[i]->time_base.den));
  }
  return out;
}

std::filesystem::path gop_clip(std::string const& extension) {
  auto const dir = media_fixture_path(media_fixture::mp3).parent_path();
  auto const path = dir / ("gop50_360p." + extension);
  if (std::filesystem::exists(path)) return path;
  // The process id keeps concurrent test programs from writing the same temporary file, and the
  // extension stays last because ffmpeg picks the container from it.
  auto const tmp = dir / ("gop50_360p.tmp." + std::to_string(::getpid()) + "." + extension);
  // At 25 frames a second, a group of 50 frames lasts 2 s; the equal minimum and the disabled
  // scene-cut detection keep other key frames out.
  int const rc = run_program({"ffmpeg",
                              "-nostdin",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=duration=12:size=640x360:rate=25",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=12:sample_rate=48000",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-b:v",
                              "4M",
                              "-g",
                              "50",
                              "-keyint_min",
                              "50",
                              "-sc_threshold",
                              "0",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "64k",
                              tmp.string()},
                             std::chrono::seconds(120));
  if (rc != 0) throw std::runtime_error("ffmpeg could not make the 360p clip");
  // Renaming within one directory means the final name appears only for a finished clip, which the
  // existence check above relies on.
  std::filesystem::rename(tmp, path);
  return path;
}

logged_input::logged_input(std::filesystem::path const& file) {
  file_ = std::fopen(file.c_str(), "rb");
  if (file_ == nullptr) throw std::runtime_error("cannot open " + file.string());
  size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  // The buffer of the torrent-backed input: reads come in the same sizes.
  int const buffer_size = velmora::torrent_avio::buffer_size;
  // Must come from FFmpeg's allocator, as the library may free or replace this buffer.
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
  io_ = avio_alloc_context(buffer, buffer_size, 0, this, &logged_input::read, nullptr,
                           &logged_input::seek);
  ctx = avformat_alloc_context();
  // Setting pb before opening makes FFmpeg use these callbacks, hence the null URL below, and
  // leaves the I/O context for the destructor to free.
  ctx->pb = io_;
  ctx->probesize = velmora::media_input::probe_bytes;
  ctx->max_analyze_duration = velmora::media_input::analyze_microseconds;
  if (avformat_open_input(&ctx, nullptr, nullptr, nullptr) < 0 ||
      avformat_find_stream_info(ctx, nullptr) < 0)
    throw std::runtime_error("cannot demux " + file.string());
}

logged_input::~logged_input() {
  avformat_close_input(&ctx);
  // Freed through io_ rather than a saved pointer, since FFmpeg may have swapped the buffer. The
  // demuxer is closed first because it still refers to io_.
  if (io_ != nullptr) av_freep(&io_->buffer);
  avio_context_free(&io_);
  if (file_ != nullptr) std::fclose(file_);
}

int logged_input::read(void* opaque, std::uint8_t* buf, int n) {
  auto* self = static_cast<logged_input*>(opaque);
  long const at = std::ftell(self->file_);
  std::size_t const got = std::fread(buf, 1, static_cast<std::size_t>(n), self->file_);
  // End of file needs its own code. Otherwise the range is half-open: 100 bytes read at 4096 are
  // logged as [4096, 4196).
  if (got == 0) return AVERROR_EOF;
  self->reads.emplace_back(at, at + static_cast<std::int64_t>(got));
  return static_cast<int>(got);
}

std::int64_t logged_input::seek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<logged_input*>(opaque);
  // A size query must leave the file position alone. For real seeks the force flag is masked out,
  // because fseek knows only the standard origins.
  if (whence == AVSEEK_SIZE) return self->size;
  if (std::fseek(self->file_, offset, whence & ~AVSEEK_FORCE) != 0) return -1;
  return std::ftell(self->file_);
}

}  // namespace velmora::test
