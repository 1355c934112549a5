#pragma once
// The parts the streamer tests run on, besides the piece-read sessions of
// tests/support: a real server on a free port with the streamer registered
// and its log captured, and helpers that read chunked replies and ask
// ffprobe about what came out.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/pieces/file_requests.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "media/streamer/media_streamer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/piece_session.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

// Accounts of the tests: "admin:secret" (full rights), "guest:guest"
// (read-only rights), "nodata:x" (every right but file data).
class test_accounts final : public velmora::auth_interface {
 public:
  velmora::permissions_interface const* find_user(std::string_view user,
                                                  std::string_view password) const override;
  std::string const& cookie_name() const override;
};
inline constexpr char const* admin_basic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";

// A server on a free port of 127.0.0.1 with a streamer over `ses`, and any
// further handlers (registered after the streamer).
class streamer_server {
 public:
  streamer_server(lt::session& ses, file_requests& requests,
                  velmora::media_streamer::playback_callback playback = {},
                  std::vector<http_handler*> more = {});
  ~streamer_server();

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }
  velmora::media_streamer& streamer() { return *streamer_; }
  webui_server& server() { return server_; }
  std::string log_text() const;
  // Stops the streamer as the core does: stop(), then a bounded wait for
  // the socket writes to end. True when they did.
  bool stop_streaming(std::chrono::milliseconds bound = 5s);

 private:
  test_accounts accounts_;
  std::shared_ptr<std::ostringstream> log_stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<velmora::media_streamer> streamer_;
  webui_server server_;
};

// "GET target" with the admin's credentials (unless headers says otherwise).
raw_reply http_get(std::uint16_t port, std::string const& target,
                   std::string const& headers = admin_basic,
                   std::chrono::milliseconds timeout = 20s);

struct chunked_body {
  std::string data;
  std::vector<std::size_t> sizes;  // every chunk's length, the final 0 included
  bool complete = false;           // ended with the zero chunk and its blank line
  bool well_formed = true;         // every size line parsed and every chunk whole
};
chunked_body dechunk(std::string_view body);

// ffprobe's -show_format -show_streams as JSON; null when ffprobe fails.
nlohmann::json ffprobe(std::filesystem::path const& file);
// ffprobe's packets (codec_type, pts_time, flags) and the format's duration
// as JSON; null when ffprobe fails.
nlohmann::json ffprobe_packets(std::filesystem::path const& file);
// Writes bytes to a file.
void write_bytes(std::filesystem::path const& file, std::string_view bytes);

// A longer H.264/AAC Matroska file (seconds long, a key frame every second,
// a few hundred KiB a second) for streams that must run a while; made once
// per build with ffmpeg.
std::filesystem::path long_media_path(int seconds = 20, int video_kbps = 1500);

// Reads from the connection until pred holds for what arrived, the peer
// closes or the time-out passes; true when pred held.
bool read_until(raw_connection& c, std::string& received,
                std::function<bool(std::string const&)> const& pred,
                std::chrono::milliseconds timeout = 20s);
// Sends "GET target" with the admin's credentials on a new connection.
std::unique_ptr<raw_connection> start_get(std::uint16_t port, std::string const& target,
                                          int receive_buffer = 0);

// A query for the endpoints: "?ih=<hash>&file=<index>" plus more.
std::string media_target(std::string_view endpoint, lt::torrent_info const& ti, int file,
                         std::string const& more = {});

}  // namespace velmora::test
