/*
 * Forwards packets from the demuxer to the muxer without decoding them, optionally through one
 * bitstream filter. fill_output_context must run first, once output_stream is set, because it
 * builds the filter and the output parameters. Without a filter, process_packet parks the packet,
 * already retimed, for a single fetch; with one, the filter holds the data and each fetch pulls
 * out and retimes one result.
 */
#include "media/adapters/passthrough_adapter.hpp"

#include <new>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/mathematics.h>
}

namespace velmora {

passthrough_adapter::passthrough_adapter(char const* bitstream_filter)
    : filter_name_(bitstream_filter), pending_(av_packet_alloc()) {
  if (pending_ == nullptr) throw std::bad_alloc();
}

passthrough_adapter::~passthrough_adapter() {
  av_packet_free(&pending_);
  av_bsf_free(&filter_);
}

AVCodec const* passthrough_adapter::output_codec(AVStream* input) {
  // FFmpeg 5.1 ignores the codec given to avformat_new_stream; it only names
  // the stream's kind for the reader of the log.
  return avcodec_find_decoder(input->codecpar->codec_id);
}

int passthrough_adapter::fill_output_context(AVStream* input) {
  if (output_stream == nullptr) return AVERROR(EINVAL);
  AVCodecParameters const* source = input->codecpar;
  if (filter_name_ != nullptr) {
    AVBitStreamFilter const* f = av_bsf_get_by_name(filter_name_);
    if (f == nullptr) return AVERROR_BSF_NOT_FOUND;
    if (int r = av_bsf_alloc(f, &filter_); r < 0) return r;
    if (int r = avcodec_parameters_copy(filter_->par_in, input->codecpar); r < 0) return r;
    // The input time base must be set before av_bsf_init, which settles the par_out and
    // time_base_out used below.
    filter_->time_base_in = input->time_base;
    if (int r = av_bsf_init(filter_); r < 0) return r;
    source = filter_->par_out;
  }
  if (int r = avcodec_parameters_copy(output_stream->codecpar, source); r < 0) return r;
  output_stream->codecpar->codec_tag = 0;
  // A hint only: the muxer settles the time base when it writes the header.
  output_stream->time_base = filter_ ? filter_->time_base_out : input->time_base;
  return 0;
}

// A pts of 90000 in 1/90000 becomes 1000 in 1/1000. AV_ROUND_PASS_MINMAX lets AV_NOPTS_VALUE
// through unscaled. The target is read on each call because writing the header may change the
// stream's time base.
void passthrough_adapter::retime(AVPacket* packet, AVRational from) const {
  AVRational const to = output_stream->time_base;
  auto const rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  packet->pts = av_rescale_q_rnd(packet->pts, from, to, rounding);
  packet->dts = av_rescale_q_rnd(packet->dts, from, to, rounding);
  packet->duration = av_rescale_q(packet->duration, from, to);
  packet->pos = -1;
  packet->stream_index = output_stream->index;
}

int passthrough_adapter::process_packet(AVStream* input, AVPacket* packet) {
  if (output_stream == nullptr || packet == nullptr) return AVERROR(EINVAL);
  if (filter_ != nullptr) {
    // The filter takes the packet's data; its output comes out in fetch.
    int const r = av_bsf_send_packet(filter_, packet);
    return r < 0 ? r : 0;
  }
  // av_packet_move_ref overwrites its target without freeing it, so data still held there must be
  // released first.
  av_packet_unref(pending_);
  av_packet_move_ref(pending_, packet);
  retime(pending_, input->time_base);
  has_pending_ = true;
  return 0;
}

AVPacket* passthrough_adapter::fetch_output_packet() {
  if (filter_ != nullptr) {
    av_packet_unref(pending_);
    if (av_bsf_receive_packet(filter_, pending_) < 0) return nullptr;
    retime(pending_, filter_->time_base_out);
    return pending_;
  }
  if (!has_pending_) return nullptr;
  // The next fetch then yields null, which ends the caller's loop.
  has_pending_ = false;
  return pending_;
}

}  // namespace velmora
