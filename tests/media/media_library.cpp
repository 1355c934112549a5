#include "tests/media/media_library.hpp"

#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

extern "C" {
#include <libavutil/crc.h>
}

namespace velmora::test {

seeded_library::seeded_library(std::filesystem::path root, int piece_size, lt::settings_pack extra)
    : root_(std::move(root)) {
  info_ = torrent_of_folder(root_, "content", piece_size);
  session_ = std::make_unique<piece_session>(std::move(extra));
  handle_ = session_->add(info_, root_.string());
  if (!piece_session::wait_seeding(handle_)) throw std::runtime_error("seeding did not start");
}

direct_input::direct_input(std::filesystem::path const& file) {
  if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + file.string());
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    avformat_close_input(&ctx);
    throw std::runtime_error("no stream information in " + file.string());
  }
}

direct_input::~direct_input() { avformat_close_input(&ctx); }

std::ostream& operator<<(std::ostream& os, packet_digest const& p) {
  return os << fmt::format("{{stream {} pts {} dts {} dur {} size {} flags {} crc {:08x}}}",
                           p.stream, p.pts, p.dts, p.duration, p.size, p.flags, p.crc);
}

std::vector<packet_digest> read_packets(AVFormatContext* ctx, std::size_t limit, int* end_code) {
  std::vector<packet_digest> out;
  AVPacket* pkt = av_packet_alloc();
  AVCRC const* table = av_crc_get_table(AV_CRC_32_IEEE);
  int r = 0;
  while (out.size() < limit && (r = av_read_frame(ctx, pkt)) >= 0) {
    packet_digest d;
    d.stream = pkt->stream_index;
    d.pts = pkt->pts;
    d.dts = pkt->dts;
    d.duration = pkt->duration;
    d.size = pkt->size;
    d.flags = pkt->flags;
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
    out.push_back(fmt::format("{} {} profile {} level {} {}x{} {} Hz extradata {} tb {}/{}",
                              av_get_media_type_string(p->codec_type) ?: "?",
                              avcodec_get_name(p->codec_id), p->profile, p->level, p->width,
                              p->height, p->sample_rate, p->extradata_size,
                              ctx->streams[i]->time_base.num, ctx->streams[i]->time_base.den));
  }
  return out;
}

}  // namespace velmora::test
