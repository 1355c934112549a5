#include "media/streamer/stream_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/base/config.hpp"
#include "core/pieces/torrent_reader.hpp"
#include "libtorrent-webui/src/server/connection_abort.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "media/adapters/passthrough_adapter.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_packet.hpp"
#include "media/input/media_input.hpp"
#include "media/streamer/media_streamer.hpp"
#include "media/streamer/seek_start.hpp"
#include "media/streamer/streamer_replies.hpp"
#include "media/streamer/timestamp_fixup.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr auto pause_length = 10s;
constexpr auto pause_wait_slice = 250ms;
// How long a replaced stream has to end by itself before its connection is cut.
constexpr auto replace_grace = 5s;

struct dict_ptr {
  AVDictionary* d = nullptr;
  ~dict_ptr() { av_dict_free(&d); }
};

// ADTS AAC (MPEG-TS, .aac) carries its configuration in every packet and
// none in the stream parameters; the containers that want it up front get
// it through the filter.
char const* bitstream_filter_for(AVCodecParameters const& par, std::string const& muxer) {
  if (par.codec_id != AV_CODEC_ID_AAC || par.extradata_size > 0) return nullptr;
  if (muxer == "mpegts" || muxer == "adts") return nullptr;
  return "aac_adtstoasc";
}

std::chrono::milliseconds stall_budget() {
  auto const t = current_config().stall_timeout;
  return t > 0ms ? t : 1ms;
}

}  // namespace

stream_pipeline::stream_pipeline(streamer_state& state, pipeline_services const& services,
                                 http_request& req, stream_query const& query,
                                 lt::torrent_handle handle, std::string file_name)
    : state_(state),
      services_(services),
      req_(req),
      query_(query),
      handle_(std::move(handle)),
      file_name_(std::move(file_name)),
      log_(*services.logger),
      client_(req.native_connection()),
      abort_(req.abort_handle()) {}

stream_pipeline::~stream_pipeline() {
  // The sender thread ends first: it writes to this request's connection.
  writer_.sender.reset();
  writer_.cached_header.clear();
  if (entry_ != nullptr) {
    {
      std::lock_guard lock(state_.mutex);
      if (completed_ && !entry_->cues.empty() && !entry_->superseded.load() &&
          !state_.stopped.load()) {
        // The player is behind the stream: the cues it has not fetched yet
        // stay for it a while.
        entry_->ended = true;
        entry_->keep_until = std::chrono::steady_clock::now() + ended_cues_kept;
        entry_->connection.reset();
      } else {
        state_.sessions.erase(query_.session);
      }
      entry_ = nullptr;
    }
    state_.cond.notify_all();
  }
  avformat_free_context(output_);
  if (avio_ != nullptr) av_freep(&avio_->buffer);
  avio_context_free(&avio_);
  adapters_.clear();
  input_.reset();
}

bool stream_pipeline::should_stop() const {
  return state_.stopped.load() || req_.is_stopping() ||
         (entry_ != nullptr && entry_->superseded.load());
}

void stream_pipeline::run() {
  // The session is taken before anything waits for pieces, so that a newer
  // stream of the same session can end this one wherever it waits.
  if (!register_session()) return;
  bool const started = open_input() && create_output() && set_up_adapters();
  if (started) seek();
  if (started && start_output()) finish(packet_loop());
  answer_if_replaced();
}

bool stream_pipeline::replaced() const {
  return entry_ != nullptr && entry_->superseded.load() && !state_.stopped.load() &&
         !req_.is_stopping();
}

void stream_pipeline::answer_if_replaced() {
  // A stream that a newer one of its session ended before its head went
  // out says so; one whose body began ends it in finish.
  if (!replaced() || writer_.stage != output_stage::nothing || req_.wrote_anything() ||
      client_.gone())
    return;
  log_.debug("Stream of session {} replaced before it began", query_.session);
  send_server_500(req_);
}

bool stream_pipeline::open_input() {
  reader_options options;
  options.stop = [this] { return should_stop() || client_.gone(); };
  try {
    // The demuxer that the player's "/metadata" just opened, when there is one.
    if (services_.metadata != nullptr) {
      input_ = services_.metadata->take_input(services_.torrent, query_.file);
      if (input_ && input_->avio().handle() != handle_)
        input_.reset();  // the torrent was added again
    }
    if (input_) {
      log_.debug("Streaming through the demuxer opened for the metadata of {}", redacted);
      input_->set_reader_options(std::move(options));
      return true;
    }
    input_ = std::make_unique<media_input>(handle_, query_.file, services_.piece_reader,
                                           std::move(options));
    return true;
  } catch (std::out_of_range const& e) {
    log_.info("Trying to stream file \"{}\" but a piece is not available: {}", file_name_,
              e.what());
    if (!should_stop()) send_piece_not_available(req_);
  } catch (std::exception const& e) {
    log_.error("Exception trying to stream file \"{}\": {}", file_name_, e.what());
    // A stop or a client that left needs no answer.
    if (!should_stop() && !client_.gone()) send_not_implemented(req_, e.what());
  }
  return false;
}

bool stream_pipeline::create_output() {
  AVFormatContext const* in = input_->format();
  plan_ = plan_streams(*in, query_.accept, query_.audio);
  std::vector<AVCodecID> kept_video;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream const* st = in->streams[i];
    if (plan_[i].role == stream_role::passthrough &&
        st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
      kept_video.push_back(st->codecpar->codec_id);
  }
  choice_ = choose_output(query_.accept, in->iformat ? in->iformat->name : nullptr, file_name_,
                          kept_video);
  if (choice_.fell_back)
    log_.info("The first accepted container cannot carry the video: streaming {}", choice_.muxer);
  log_.debug("Handling stream {} output {} for file {} torrent {}", choice_.muxer,
             choice_.content_type, redacted, redacted);

  int const r = avformat_alloc_output_context2(&output_, nullptr, choice_.muxer.c_str(), nullptr);
  if (r < 0 || output_ == nullptr) {
    int const code = r < 0 ? r : AVERROR(ENOMEM);
    log_.error("Could not create output context for {}: {} {}", choice_.muxer, code,
               ffmpeg_error_string(code));
    if (code == AVERROR(EINVAL))
      send_server_415(req_);
    else
      send_server_500(req_);
    return false;
  }
  output_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
  return true;
}

bool stream_pipeline::register_session() {
  using clock = std::chrono::steady_clock;
  auto const deadline = clock::now() + stall_budget();
  // The stream asked to end, and when its connection is cut if it has not.
  std::shared_ptr<connection_abort_handle> replaced;
  auto cut_at = clock::time_point::max();
  std::unique_lock lock(state_.mutex);
  for (;;) {
    if (state_.stopped.load() || req_.is_stopping()) {
      log_.debug("Canceling stream - stopping");
      return false;
    }
    auto const now = clock::now();
    drop_stale_sessions(state_.sessions, now);
    // Cues an ended stream left for its player are no use to a new stream.
    if (auto old = state_.sessions.find(query_.session);
        old != state_.sessions.end() && old->second.ended)
      state_.sessions.erase(old);
    auto [it, inserted] = state_.sessions.try_emplace(query_.session, query_.subs);
    if (inserted) {
      entry_ = &it->second;
      entry_->connection = abort_;
      return true;
    }
    // The number is taken: that stream is asked to end, with its final
    // chunk or an error status, and this one waits until its entry is gone.
    // One that does not end in time (stuck on a client that reads no more)
    // has its connection cut.
    stream_session& other = it->second;
    other.superseded = true;
    if (replaced != other.connection) {
      replaced = other.connection;
      cut_at = now + replace_grace;
    }
    std::shared_ptr<connection_abort_handle> cut;
    if (now >= cut_at) {
      cut = replaced;
      cut_at = clock::time_point::max();
    }
    lock.unlock();
    state_.cond.notify_all();
    if (cut) cut->abort();
    bool const gone = client_.gone();
    bool const late = clock::now() >= deadline;
    lock.lock();
    if (gone) return false;
    if (late) {
      log_.error("Stream session {} is still busy - rejecting stream of {}", query_.session,
                 redacted);
      lock.unlock();
      send_server_500(req_);
      return false;
    }
    if (state_.sessions.count(query_.session) != 0) state_.cond.wait_for(lock, 100ms);
  }
}

bool stream_pipeline::add_muxed_adapter(int index, std::unique_ptr<stream_adapter> adapter) {
  AVStream* in = input_->format()->streams[index];
  auto [it, inserted] = adapters_.try_emplace(index, std::move(adapter));
  if (!inserted) return true;  // the stream has its adapter already
  stream_adapter& a = *it->second;
  int r = a.open_input_codec(in);
  if (r < 0) {
    log_.error("Failed to open input codec in input stream {}:  {} {}", index, r,
               ffmpeg_error_string(r));
    adapters_.erase(it);
    return true;
  }
  AVStream* out = avformat_new_stream(output_, a.output_codec(in));
  if (out == nullptr) {
    log_.error("Failed allocating output stream for input stream {}", index);
    return false;
  }
  a.output_stream = out;
  // An encoder must know before it opens whether its configuration goes
  // into the container's header.
  a.global_header = (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
  r = a.fill_output_context(in);
  if (r < 0) {
    log_.error("Failed to copy context from input stream {} to output stream codec context:  {}",
               index, r);
    return false;
  }
  out->codecpar->codec_tag = 0;
  if ((output_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
    if (AVCodecContext* enc = a.output_codec_context()) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return true;
}

bool stream_pipeline::set_up_adapters() {
  AVFormatContext* in = input_->format();
  bool ok = true;
  {
    // No media I/O below: the adapters are only made and configured.
    std::lock_guard lock(state_.mutex);
    for (unsigned u = 0; u < in->nb_streams && ok; ++u) {
      int const i = static_cast<int>(u);
      AVStream* st = in->streams[u];
      AVCodecParameters const& par = *st->codecpar;
      switch (plan_[u].role) {
        case stream_role::discard:
          if (par.codec_type == AVMEDIA_TYPE_AUDIO)
            log_.debug("Discarding all of audio stream {} differs from audio track {}", i,
                       query_.audio);
          else
            log_.debug("Discarding codec type {} for input stream {}",
                       static_cast<int>(par.codec_type), i);
          st->discard = AVDISCARD_ALL;
          break;
        case stream_role::passthrough:
          log_.debug("Using passthrough adapter for codec ID {} in stream {}",
                     static_cast<int>(par.codec_id), i);
          ok = add_muxed_adapter(
              i, std::make_unique<passthrough_adapter>(bitstream_filter_for(par, choice_.muxer)));
          break;
        case stream_role::subtitle: {
          log_.debug("Using subtitle adapter for stream {}", i);
          if (auto* index = std::get_if<int>(&entry_->subtitle); index && *index < 0) *index = i;
          if (!services_.adapters.subtitles) {
            st->discard = AVDISCARD_ALL;
            break;
          }
          auto a =
              services_.adapters.subtitles(state_.mutex, state_.cond, *entry_, services_.logger);
          int r = a->open_input_codec(st);
          if (r < 0) {
            log_.error("Failed to open input codec for subtitle stream {}:  {} {}", i, r,
                       ffmpeg_error_string(r));
            break;
          }
          r = a->fill_output_context(st);
          if (r < 0) {
            log_.error("Failed to copy context from stream {} to output stream codec context:  {}",
                       i, r);
            break;
          }
          adapters_.try_emplace(i, std::move(a));
          break;
        }
        case stream_role::transcode: {
          log_.debug("Using audio transcode adapter for input stream {} codec ID {}", i,
                     static_cast<int>(par.codec_id));
          std::unique_ptr<stream_adapter> a;
          try {
            if (!services_.adapters.audio_transcoder)
              throw std::runtime_error("no audio encoder available");
            a = services_.adapters.audio_transcoder(services_.logger);
          } catch (std::exception const& e) {
            log_.error("Exception creating audio transcoder for stream {}: {}", i, e.what());
            st->discard = AVDISCARD_ALL;
            break;
          }
          ok = add_muxed_adapter(i, std::move(a));
          break;
        }
        case stream_role::skip:
          log_.error("Audio track {} with unknown sample rate, codec id {}", i,
                     static_cast<int>(par.codec_id));
          break;
      }
    }
  }
  if (!ok) {
    send_server_500(req_);
    return false;
  }
  if (adapters_.empty()) {
    log_.error("No streams - rejecting media file {}", redacted);
    send_server_415(req_);
    return false;
  }
  return true;
}

void stream_pipeline::seek() {
  if (query_.ts <= 0) return;
  std::int64_t const target = std::int64_t{query_.ts} * 1000000;
  // The pieces at the target are asked for all at once, before the
  // demuxer reads there and again once it knows where it goes.
  input_->prefetch_seek(target, false);
  // The upper bound stays open: an unknown duration would lie below it.
  int const r = avformat_seek_file(input_->format(), -1, 0, target, INT64_MAX, 0);
  if (r >= 0) input_->prefetch_seek(target, true);
  if (r < 0)
    log_.error("failed to seek to {} in file {}: {} {}", query_.ts, redacted, r,
               ffmpeg_error_string(r));
}

bool stream_pipeline::start_output() {
  writer_.connection = &req_;
  writer_.content_type = choice_.content_type;
  writer_.logger = services_.logger;
  writer_.state = &state_;
  writer_.abort_handle = abort_;

  auto* buffer = static_cast<unsigned char*>(av_malloc(output_buffer_size));
  if (buffer != nullptr)
    avio_ = avio_alloc_context(buffer, output_buffer_size, 1, &writer_, nullptr,
                               &write_media_output, nullptr);
  if (avio_ == nullptr) {
    av_free(buffer);
    int const code = AVERROR(ENOMEM);
    log_.error("Failed to allocate AVIO context for file {}:  {} {}", redacted, code,
               ffmpeg_error_string(code));
    write_error_header(writer_, 500);
    return false;
  }
  output_->pb = avio_;
  // What the muxer has finished goes to the client after each packet rather
  // than when the buffer is full, so that playback starts early.
  output_->flush_packets = 1;

  dict_ptr options;
  av_dict_set(&options.d, "movflags", movflags, 0);
  av_dict_set(&options.d, "frag_size", frag_size, 0);

  if (should_stop()) {
    log_.debug("Canceling stream request - stopping");
    return false;
  }
  writer_.kind = output_kind::header;
  int r = 0;
  {
    count_scope const busy(state_.socket_busy);
    r = avformat_write_header(output_, &options.d);
  }
  if (r < 0) {
    log_.error("Error occurred when opening output file: {} written, {} {}",
               stage_name(writer_.stage), r, ffmpeg_error_string(r));
    if (writer_.stage == output_stage::nothing) write_error_header(writer_, 415);
    return false;
  }
  if (services_.on_playback) services_.on_playback(query_.info_hash, query_.file);
  return true;
}

void stream_pipeline::pause_if_asked() {
  while (entry_->paused.exchange(false)) {
    log_.debug("Pausing stream of {} for {} s", redacted, pause_length.count());
    auto const until = std::chrono::steady_clock::now() + pause_length;
    std::unique_lock lock(state_.mutex);
    while (!should_stop()) {
      auto const now = std::chrono::steady_clock::now();
      if (now >= until) break;
      state_.cond.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(pause_wait_slice, until - now));
      lock.unlock();
      bool const gone = client_.gone();
      lock.lock();
      if (gone) return;
    }
  }
}

stream_pipeline::loop_end stream_pipeline::packet_loop() {
  AVFormatContext* in = input_->format();
  packet_ptr pkt;
  // After a seek the stream begins at a key frame.
  seek_start start = query_.ts > 0 ? seek_start(*in, plan_) : seek_start();
  bool start_known = false;
  bool input_ended = false;
  for (;;) {
    if (should_stop()) return loop_end::stopped;
    if (!start.pop(pkt.p)) {
      if (input_ended) break;
      int const r = av_read_frame(in, pkt.p);
      if (r == AVERROR_EOF) {
        input_ended = true;
        start.end_of_input();
      } else if (r < 0) {
        end_code_ = r;
        // A read that a stop or a newer stream ended is no input error.
        return should_stop() ? loop_end::stopped : loop_end::input_error;
      } else {
        start.push(pkt.p);
      }
      continue;
    }
    int const index = pkt.p->stream_index;
    auto const it = adapters_.find(index);
    if (it == adapters_.end()) {
      log_.debug("No stream {} in {}", index, redacted);
      av_packet_unref(pkt.p);
      continue;
    }
    AVStream* ist = in->streams[index];
    if (!start_known && pkt.p->pts != AV_NOPTS_VALUE) {
      start_known = true;
      if (start.video_dropped() > 0 || start.audio_dropped() > 0)
        log_.debug("Stream starts at a key frame: {} video and {} audio packets dropped",
                   start.video_dropped(), start.audio_dropped());
      {
        std::lock_guard lock(state_.mutex);
        entry_->start_time_us = av_rescale_q(pkt.p->pts, ist->time_base, AVRational{1, 1000000});
      }
      // "/subtitle" requests wait for it.
      state_.cond.notify_all();
    }
    stream_adapter& adapter = *it->second;
    int const r = adapter.process_packet(ist, pkt.p);
    av_packet_unref(pkt.p);
    if (r != 0) {
      end_code_ = r;
      return loop_end::adapter_error;
    }
    if (auto const end = write_output(adapter, index); end) return *end;
  }
  end_code_ = AVERROR_EOF;
  // What the encoders still hold belongs to the stream too.
  for (auto& [index, adapter] : adapters_) {
    if (adapter->output_stream == nullptr) continue;
    if (int const e = adapter->end_of_input(); e < 0) {
      end_code_ = e;
      return loop_end::adapter_error;
    }
    if (auto const end = write_output(*adapter, index); end) return *end;
  }
  return loop_end::input_end;
}

std::optional<stream_pipeline::loop_end> stream_pipeline::write_output(stream_adapter& adapter,
                                                                       int index) {
  AVMediaType const type = input_->format()->streams[index]->codecpar->codec_type;
  while (AVPacket* out = adapter.fetch_output_packet()) {
    fix_output_timestamps(*out, adapter, index, type, *output_->oformat, log_);
    adapter.last_dts = out->dts;
    pause_if_asked();
    if (should_stop()) {
      av_packet_unref(out);
      return loop_end::stopped;
    }
    writer_.kind = output_kind::frame;
    int r = 0;
    {
      count_scope const busy(state_.socket_busy);
      r = av_interleaved_write_frame(output_, out);
    }
    if (r < 0) {
      log_.log(r == AVERROR(ENOENT) ? spdlog::level::warn : spdlog::level::err,
               "Error muxing packet for {}: {} {}", redacted, r, ffmpeg_error_string(r));
      end_code_ = r;
      return loop_end::write_error;
    }
    ++muxed_;
  }
  return std::nullopt;
}

void stream_pipeline::cut_connection() {
  if (abort_) abort_->abort();
}

void stream_pipeline::finish(loop_end end) {
  bool const error_sent = writer_.status != 0 && writer_.status != 200;
  if (error_sent) return;

  if (end == loop_end::stopped && replaced() && writer_.stage != output_stage::nothing) {
    // Replaced by a newer stream of the session: the body ends where it is,
    // after whole fragments.
    log_.debug("Stream of session {} replaced - ending its body", query_.session);
    if (!end_body(writer_)) cut_connection();
    return;
  }

  if (end == loop_end::input_end && muxed_ > 0) {
    writer_.kind = output_kind::trailer;
    int const r = av_write_trailer(output_);
    if (r < 0 || writer_.write_failed || writer_.status != 200) {
      if (writer_.stage == output_stage::nothing) {
        log_.error("Failed to write HTTP failure status before - output stage {}",
                   kind_name(writer_.kind));
        write_error_header(writer_, 500);
      } else {
        cut_connection();
      }
      return;
    }
    if (!end_body(writer_)) {
      cut_connection();
      return;
    }
    completed_ = true;
    log_.info("Done muxing {}", redacted);
    return;
  }

  if (end == loop_end::input_error)
    log_.error("Error reading packet from file {}: {} {}", redacted, end_code_,
               ffmpeg_error_string(end_code_));

  if (writer_.stage == output_stage::nothing) {
    // Nothing went out yet: the status can still tell what happened.
    if (end == loop_end::stopped) return;
    if (end == loop_end::adapter_error) {
      write_error_header(writer_, end_code_ == 1 ? 415 : 500);
      return;
    }
    log_.error("Failed to write HTTP failure status before - output stage {}",
               kind_name(writer_.kind));
    write_error_header(writer_, 500);
    return;
  }
  // The body is cut short: no trailer and no final chunk, so the player
  // cannot take the truncated stream for a complete one.
  cut_connection();
}

}  // namespace velmora

namespace velmora {

void media_streamer::handle_stream(velmora::http_request& req, velmora::stream_query const& q,
                                   lt::torrent_handle const& h, lt::sha1_hash const& torrent,
                                   std::string const& file_name) {
  velmora::count_scope const active(state_.active_streams);
  velmora::stream_pipeline pipeline(
      state_, {*piece_reader_, logger_, on_playback_, adapters_, &metadata_, torrent}, req, q, h,
      file_name);
  pipeline.run();
}

}  // namespace velmora
