// "/metadata" and "/ts_offset": answers about one file that open a media
// input of their own per request.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pieces/torrent_reader.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_packet.hpp"
#include "media/formats/codec_string.hpp"
#include "media/formats/media_formats.hpp"
#include "media/formats/transcoded_mime_type.hpp"
#include "media/input/media_input.hpp"
#include "libtorrent-webui/src/server/client_watch.hpp"
#include "media/streamer/media_streamer.hpp"
#include "media/streamer/seek_start.hpp"
#include "media/streamer/stream_plan.hpp"
#include "media/streamer/stream_query.hpp"
#include "media/streamer/streamer_replies.hpp"
#include "media/subtitles/text_subtitles.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace velmora {
namespace {

using velmora::redacted;

// Waits for pieces end when the server stops or the client leaves.
velmora::reader_options request_reader_options(velmora::http_request const& req,
                                               velmora::client_watch& client) {
  velmora::reader_options o;
  o.stop = [&req, &client] { return req.is_stopping() || client.gone(); };
  return o;
}

// printf's %g: at most 6 significant digits, no trailing zeros.
std::string general_notation(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void media_streamer::send_metadata(velmora::http_request& req, std::string const& body) {
  req.write(
      "HTTP/1.1 200 OK\r\nServer: libtorrent-webui/0.1\r\nContent-Type: application/json\r\n");
  add_cors_headers(req);
  req.write_fmt("Content-Length: {}\r\n\r\n", body.size());
  req.write(body);
}

void media_streamer::handle_ts_offset(velmora::http_request& req, velmora::stream_query const& q,
                                      lt::torrent_handle const& h, std::string const& file_name) {
  logger_->debug("Handling ts_offset for file {} torrent {}", redacted, redacted);
  try {
    velmora::client_watch client(req.native_connection());
    media_input in(h, q.file, *piece_reader_, request_reader_options(req, client));
    AVFormatContext* ctx = in.format();
    int const seconds = q.ts > 0 ? q.ts : 0;
    std::int64_t const target = std::int64_t{seconds} * 1000000;
    // The same pieces as the seek's "/stream" asks for: the two wait for
    // one set of requests.
    if (seconds > 0) in.prefetch_seek(target, false);
    // The upper bound stays open: with an unknown duration FFmpeg's value
    // would lie below the target and every seek would fail.
    int r = avformat_seek_file(ctx, -1, 0, target, INT64_MAX, 0);
    if (r >= 0 && seconds > 0) in.prefetch_seek(target, true);
    if (r < 0) {
      logger_->error("failed to seek {} in file {}: {} {}", seconds, redacted, r,
                     ffmpeg_error_string(r));
      velmora::send_server_500(req);
      return;
    }
    // The first packet with a time stamp of a stream that the stream would
    // send: another stream's packet (a subtitle, a dropped track) or one
    // without a time stamp would give a wrong offset. After a seek the
    // stream starts at a key frame, and so does the offset.
    auto const plan = velmora::plan_streams(*ctx, q.accept, q.audio);
    bool any_kept = false;
    for (auto const& d : plan) any_kept = any_kept || velmora::reaches_muxer(d.role);
    velmora::seek_start start = q.ts > 0 ? velmora::seek_start(*ctx, plan) : velmora::seek_start();
    velmora::packet_ptr pkt;
    bool input_ended = false;
    for (;;) {
      if (!start.pop(pkt.p)) {
        r = input_ended ? AVERROR_EOF : av_read_frame(ctx, pkt.p);
        if (r == AVERROR_EOF && !input_ended) {
          input_ended = true;
          start.end_of_input();
          continue;
        }
        if (r < 0) {
          logger_->error("failed to read first packet in file {}: {} {}", redacted, r,
                         ffmpeg_error_string(r));
          velmora::send_server_500(req);
          return;
        }
        start.push(pkt.p);
        continue;
      }
      auto const index = static_cast<std::size_t>(pkt.p->stream_index);
      bool const kept =
          !any_kept || (index < plan.size() && velmora::reaches_muxer(plan[index].role));
      if (kept && pkt.p->pts != AV_NOPTS_VALUE) break;
      av_packet_unref(pkt.p);
    }
    AVRational const tb = ctx->streams[pkt.p->stream_index]->time_base;
    std::int64_t const us = av_rescale_q(pkt.p->pts, tb, AVRational{1, 1000000});
    std::string const text = general_notation(static_cast<double>(us) / 1000000.0);
    logger_->debug("ts_offset sending {} for file {}", text, redacted);
    velmora::send_body(req, "text/plain", text);
  } catch (std::exception const& e) {
    logger_->error("Exception trying to change timestamp offset for file \"{}\": {}", file_name,
                   e.what());
    if (req.wrote_anything()) throw;
    velmora::send_not_implemented(req, e.what());
  }
}

void media_streamer::handle_metadata(velmora::http_request& req, velmora::stream_query const& q,
                                     lt::torrent_handle const& h, lt::sha1_hash const& torrent,
                                     std::string const& file_name) {
  logger_->debug("Handling metadata");
  try {
    if (auto const cached = metadata_.body(torrent, q.file)) {
      send_metadata(req, *cached);
      return;
    }
    velmora::client_watch client(req.native_connection());
    auto in = std::make_unique<media_input>(h, q.file, *piece_reader_,
                                            request_reader_options(req, client));
    AVFormatContext const* ctx = in->format();

    nlohmann::json j = nlohmann::json::object();
    j["duration"] = ctx->duration / 1000000;
    j["bitrate"] = ctx->bit_rate;

    char const* format_name = ctx->iformat ? ctx->iformat->name : nullptr;
    char const* known = mime_type_for_format(format_name, file_name);
    std::string mime = known ? known : "";
    AVCodecID substitute_codec = AV_CODEC_ID_NONE;
    AVMediaType substitute_type = AVMEDIA_TYPE_UNKNOWN;
    bool substitute = false;
    if (!known) {
      logger_->error("Unknown media type: {}", format_name ? format_name : "");
    } else {
      substitute = transcoded_mime_type(mime, substitute_codec, substitute_type);
      j["mime"] = mime;
    }

    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      AVStream const* st = ctx->streams[i];
      AVCodecParameters par = *st->codecpar;  // shallow: only ids and numbers are changed
      if (substitute && par.codec_type == substitute_type) par.codec_id = substitute_codec;
      std::string const codec = rfc6381_codec_string(par);
      AVDictionaryEntry const* lang = av_dict_get(st->metadata, "language", nullptr, 0);

      nlohmann::json track = nlohmann::json::object();
      track["idx"] = static_cast<unsigned>(i);
      switch (par.codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          if (known && mime.starts_with("audio")) {
            logger_->warn("Video track {} has audio only - ignoring", i);
            continue;
          }
          if (!codec.empty()) track["codec"] = codec;
          j["vtracks"].push_back(std::move(track));
          break;
        case AVMEDIA_TYPE_AUDIO:
          if (par.sample_rate == 0) {
            logger_->error("Audio track {} has unknown sample rate, codec id {} - ignoring", i,
                           static_cast<int>(par.codec_id));
            continue;
          }
          if (!codec.empty()) track["codec"] = codec;
          if (lang) track["lang"] = lang->value;
          j["atracks"].push_back(std::move(track));
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          // Only tracks that "/subtitle" can turn into cues.
          if (!velmora::is_text_subtitle_codec(par.codec_id)) continue;
          if (lang) track["lang"] = lang->value;
          j["stracks"].push_back(std::move(track));
          break;
        default: break;
      }
    }

    std::string body = j.dump();
    logger_->debug("Metadata for file {}: {}", redacted, body);
    send_metadata(req, body);
    // The stream that follows takes the demuxer as it is; its reads wait
    // for nothing until then.
    in->set_reader_options({});
    metadata_.store(torrent, q.file, std::move(body), std::move(in));
  } catch (std::out_of_range const&) {
    logger_->info("Trying to generate metadata for file \"{}\" but the torrent is paused",
                  file_name);
    if (req.wrote_anything()) throw;
    velmora::send_piece_not_available(req);
  } catch (std::exception const& e) {
    logger_->error("Exception trying to generate metadata for file \"{}\": {}", file_name,
                   e.what());
    if (req.wrote_anything()) throw;
    velmora::send_not_implemented(req, e.what());
  }
}

}  // namespace velmora
