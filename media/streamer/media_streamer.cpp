#include "media/streamer/media_streamer.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <string>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/base/hex_digit.hpp"
#include "core/pieces/file_requests.hpp"
#include "core/pieces/range_presence.hpp"
#include "net/ascii.hpp"
#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/server/connection_abort.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/long_requests.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "media/streamer/stream_query.hpp"
#include "media/streamer/streamer_replies.hpp"

namespace velmora {
namespace {

enum class endpoint { none, stream, subtitle, metadata, ts_offset, pause_stream };

endpoint endpoint_of(std::string_view path) {
  if (velmora::net::istarts_with(path, "/stream")) return endpoint::stream;
  if (velmora::net::istarts_with(path, "/subtitle")) return endpoint::subtitle;
  if (velmora::net::istarts_with(path, "/metadata")) return endpoint::metadata;
  if (velmora::net::istarts_with(path, "/ts_offset")) return endpoint::ts_offset;
  if (velmora::net::istarts_with(path, "/pause_stream")) return endpoint::pause_stream;
  return endpoint::none;
}

// Decodes up to the first character that is not a hexadecimal digit; the
// bytes not reached stay zero (such a hash normally names no torrent).
lt::sha1_hash decode_info_hash(std::string_view text) {
  std::array<char, 20> bytes{};
  for (std::size_t i = 0; i < text.size() && i / 2 < bytes.size(); ++i) {
    int const v = velmora::hex_digit_value(text[i]);
    if (v < 0) break;
    bytes[i / 2] = static_cast<char>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return lt::sha1_hash(bytes.data());
}

// The torrent's metadata; null for an unknown torrent or one without
// metadata yet. Only the engine's invalid-handle error is swallowed.
std::shared_ptr<lt::torrent_info const> metadata_of(lt::torrent_handle const& h) {
  try {
    return h.torrent_file();
  } catch (lt::system_error const& e) {
    if (e.code() == lt::errors::invalid_torrent_handle) return nullptr;
    throw;
  }
}

auth_interface const* everybody() {
  static no_auth const instance;
  return &instance;
}

}  // namespace

media_streamer::media_streamer(lt::session_handle session, file_requests* piece_reader,
                               std::shared_ptr<spdlog::logger> logger,
                               playback_callback on_playback, auth_interface const* auth,
                               velmora::adapter_factory adapters)
    : session_(std::move(session)),
      piece_reader_(piece_reader),
      logger_(std::move(logger)),
      on_playback_(std::move(on_playback)),
      auth_(auth ? auth : everybody()),
      adapters_(std::move(adapters)) {
  // FFmpeg 5.1 registers its formats by itself (no av_register_all).
  if (!logger_) throw std::invalid_argument("media_streamer needs a logger");
}

media_streamer::~media_streamer() = default;

bool media_streamer::handle_http(velmora::http_request& req) {
  endpoint const which = endpoint_of(req.raw_path());
  if (which == endpoint::none) return false;
  try {
    if (is_preflight_request(req)) {
      send_preflight_response(req, {"POST", "GET"});
      return true;
    }
    permissions_interface const* rights = authenticate_request(req, auth_);
    if (rights == nullptr || !rights->allow_file_data()) {
      send_forbidden(req);
      return true;
    }
    velmora::stream_query const q = velmora::parse_stream_query(req.query());
    if (q.info_hash.size() != 40) {
      logger_->error("Missing infohash");
      velmora::send_bare(req, 400);
      return true;
    }
    // A stream, its metadata and its time offset read the file through its
    // pieces and hold the worker while they do: each takes a place among the
    // server's long requests before the engine is asked anything, or is
    // refused at once.
    velmora::long_request_gate::slot place;
    if (which == endpoint::stream || which == endpoint::metadata || which == endpoint::ts_offset) {
      place =
          velmora::admit_long_request(req, velmora::long_request_kind::transfer, account_of(req));
      if (!place) {
        velmora::send_busy(req);
        return true;
      }
    }
    lt::sha1_hash const torrent = decode_info_hash(q.info_hash);
    lt::torrent_handle const h = session_.find_torrent(torrent);
    auto const ti = metadata_of(h);
    if (!ti) {
      // A magnet link's torrent: once its metadata comes, the file's first
      // and last pieces are asked for at once, ready for the caller's next
      // try.
      bool const reads_file =
          which == endpoint::stream || which == endpoint::metadata || which == endpoint::ts_offset;
      if (reads_file && piece_reader_ != nullptr && h.is_valid())
        piece_reader_->prefetch_on_metadata(h, q.file);
      logger_->error("Missing torrent info");
      velmora::send_bare(req, 404);
      return true;
    }
    int const num_files = ti->num_files();
    auto out_of_range = [&] {
      logger_->error("Requested file {} out of range of total {}", q.file, num_files);
      velmora::send_bare(req, 400);
    };
    if (q.file >= num_files) {
      out_of_range();
      return true;
    }
    if (which == endpoint::pause_stream) {
      handle_pause(req, q);
      return true;
    }
    // The file's own name, for the exception lines only.
    auto name_of = [&] {
      return q.file < 0 ? std::string()
                        : std::string(ti->files().file_name(lt::file_index_t{q.file}));
    };
    if (which == endpoint::subtitle) {
      handle_subtitle(req, q, h, name_of());
      return true;
    }
    if (q.file < 0) {
      out_of_range();
      return true;
    }
    // A file with a missing piece waits for it: the place becomes one of
    // the limited piece waits, or the request is refused now.
    lt::file_storage const& files = ti->files();
    if (!velmora::range_downloaded(h, files, q.file, 0,
                                   files.file_size(lt::file_index_t{q.file})) &&
        !place.wait_for_pieces()) {
      velmora::send_busy(req);
      return true;
    }
    std::string const file_name = name_of();
    switch (which) {
      case endpoint::ts_offset: handle_ts_offset(req, q, h, file_name); break;
      case endpoint::metadata: handle_metadata(req, q, h, torrent, file_name); break;
      default: handle_stream(req, q, h, torrent, file_name); break;
    }
  } catch (std::exception const& e) {
    logger_->error("Exception processing http request: {}", e.what());
    // A reply cut short must not look complete.
    if (req.wrote_anything()) req.abort();
  } catch (...) {
    logger_->error("Exception processing http request: {}", "unknown exception");
    if (req.wrote_anything()) req.abort();
  }
  return true;
}

void media_streamer::handle_pause(velmora::http_request& req, velmora::stream_query const& q) {
  logger_->debug("Handling pause_stream for file {} torrent {}", velmora::redacted,
                 velmora::redacted);
  bool found = false;
  {
    std::lock_guard lock(state_.mutex);
    auto it = state_.sessions.find(q.session);
    if (it != state_.sessions.end() && !it->second.ended) {
      it->second.paused = true;
      found = true;
    }
  }
  if (found) {
    velmora::send_empty_200(req);
  } else {
    logger_->error("Subtitle cues not found for pause_stream in {}", velmora::redacted);
    velmora::send_bare(req, 404);
  }
}

void media_streamer::stop() {
  logger_->debug("Stopping media streaming");
  state_.stopped = true;
  {
    // Cuts the writes that a client does not take; the workers' writes then
    // fail and their streams end.
    std::lock_guard lock(state_.busy_mutex);
    for (auto const& h : state_.busy)
      if (h) h->abort();
    state_.busy.clear();
  }
  { std::lock_guard lock(state_.mutex); }
  state_.cond.notify_all();
  metadata_.clear();
}

}  // namespace velmora
