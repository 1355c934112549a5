#pragma once
// The media faces of the local server: "/stream" (a file of a torrent as a
// chunked fragmented-MP4 or MP3 stream while the torrent downloads),
// "/metadata" (its tracks as JSON), "/ts_offset" (where a stream asked to
// start at "ts" really starts), "/pause_stream" (holds a running stream
// back for 10 s) and "/subtitle" (the next subtitle cue of a running
// stream, from its own subtitle track or from another file of the torrent). Files are read through
// FFmpeg from torrent pieces.
//
// Threads: every request runs on a server worker, a "/stream" for its whole
// length. stop() may be called from any thread; the core then waits
// (bounded) for socket_busy() to reach 0 before it removes the handler and
// stops the server.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <libtorrent/session_handle.hpp>
#include <spdlog/logger.h>

#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/server/http_handler.hpp"
#include "media/adapters/adapter_factory.hpp"
#include "media/streamer/metadata_cache.hpp"
#include "media/streamer/streamer_state.hpp"

namespace velmora {

class file_requests;

struct stream_query;

class media_streamer final : public http_handler {
 public:
  // Told once per stream that starts playing: the info-hash text as the
  // request gave it, and the file index.
  using playback_callback = std::function<void(std::string_view info_hash, int file)>;

  // piece_reader and auth must outlive the streamer (auth null: everybody
  // in with full rights); on_playback may be empty.
  media_streamer(lt::session_handle session, file_requests* piece_reader,
                 std::shared_ptr<spdlog::logger> logger, playback_callback on_playback,
                 auth_interface const* auth, velmora::adapter_factory adapters = {});
  ~media_streamer() override;
  media_streamer(media_streamer const&) = delete;
  media_streamer& operator=(media_streamer const&) = delete;

  bool handle_http(velmora::http_request& req) override;

  // Ends all streaming for good: running streams end at their next check
  // and writes in progress are cut; later "/stream" requests write nothing.
  // The other endpoints keep answering.
  void stop();

  // Socket writes of streams in progress (header and frames).
  std::int32_t socket_busy() const noexcept { return state_.socket_busy.load(); }
  // "/stream" requests running now, waits included.
  std::int32_t active_streams() const noexcept { return state_.active_streams.load(); }
  bool stopped() const noexcept { return state_.stopped.load(); }

 private:
  void handle_pause(velmora::http_request& req, velmora::stream_query const& q);
  void handle_subtitle(velmora::http_request& req, velmora::stream_query const& q,
                       lt::torrent_handle const& h, std::string const& file_name);
  void handle_ts_offset(velmora::http_request& req, velmora::stream_query const& q,
                        lt::torrent_handle const& h, std::string const& file_name);
  void handle_metadata(velmora::http_request& req, velmora::stream_query const& q,
                       lt::torrent_handle const& h, lt::sha1_hash const& torrent,
                       std::string const& file_name);
  void send_metadata(velmora::http_request& req, std::string const& body);
  void handle_stream(velmora::http_request& req, velmora::stream_query const& q,
                     lt::torrent_handle const& h, lt::sha1_hash const& torrent,
                     std::string const& file_name);

  lt::session_handle session_;
  file_requests* piece_reader_;
  std::shared_ptr<spdlog::logger> logger_;
  playback_callback on_playback_;
  auth_interface const* auth_;
  velmora::adapter_factory adapters_;
  velmora::streamer_state state_;
  // "/metadata" answers and their demuxers, for the stream that follows.
  velmora::metadata_cache metadata_;
};

}  // namespace velmora
