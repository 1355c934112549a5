/*
 * Runs a real HTTP server with the media streamer attached and gives the tests what they need to
 * drive it and judge its output. A test builds a streamer_server and takes its port. It then
 * fetches a whole reply with http_get, or opens a connection with start_get and reads it in steps
 * through read_until. Chunked bodies go through dechunk, and the bytes can be written to disk for
 * ffprobe to describe as JSON. Teardown has an order: the streamer stops and its socket writes
 * drain before the server stops.
 */
#include "tests/streamer/streamer_fixture.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/torrent_status.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

velmora::permissions_interface const* test_accounts::find_user(std::string_view user,
                                                               std::string_view password) const {
  // Static because its address is handed to the caller and must outlive this call.
  static chosen_permissions const no_data({.file_data = false});
  if (user == "admin" && password == "secret") return &velmora::full_permissions::instance();
  if (user == "guest" && password == "guest") return &velmora::read_only_permissions::instance();
  if (user == "nodata" && password == "x") return &no_data;
  return nullptr;
}

std::string const& test_accounts::cookie_name() const {
  static std::string const name = "vlweb";
  return name;
}

streamer_server::streamer_server(lt::session& ses, file_requests& requests,
                                 velmora::media_streamer::playback_callback playback,
                                 std::vector<http_handler*> more)
    : log_stream_(std::make_shared<std::ostringstream>()) {
  // The sink refers to the string stream without owning it, so log_stream_ is declared before
  // logger_ and is destroyed after it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_stream_);
  logger_ = std::make_shared<spdlog::logger>("stream", sink);
  logger_->set_level(spdlog::level::trace);
  streamer_ = std::make_unique<velmora::media_streamer>(ses, &requests, logger_,
                                                        std::move(playback), &accounts_);
  // Handlers are passed as plain pointers. server_ is the last member and so is destroyed before
  // streamer_; those in `more` stay the caller's to keep alive.
  server_.add_handler(streamer_.get());
  for (auto* h : more) server_.add_handler(h);
  // Several streams of one account wait for pieces at once here; the shares
  // of the workers are the server tests' and the download tests' concern.
  server_.set_long_request_limits(
      {.long_requests = 7, .piece_waits = 7, .piece_waits_per_account = 7});
  // Port 0 lets the system pick a free port, which port() reads back afterwards.
  server_.start(0, std::nullopt, 8);
  if (!server_.is_running()) throw std::runtime_error("the server did not start");
}

// The result of the wait is ignored: the server is stopped even if writes are still pending when
// the default bound runs out.
streamer_server::~streamer_server() {
  stop_streaming();
  server_.stop();
}

bool streamer_server::stop_streaming(std::chrono::milliseconds bound) {
  streamer_->stop();
  return wait_until([&] { return streamer_->socket_busy() == 0; }, bound);
}

std::string streamer_server::log_text() const {
  // Flushed first so that the text includes what was logged just before the call.
  logger_->flush();
  return log_stream_->str();
}

raw_reply http_get(std::uint16_t port, std::string const& target, std::string const& headers,
                   std::chrono::milliseconds timeout) {
  // `headers` must end each of its lines with CRLF, since the CRLF added here is the blank line
  // that closes the head. An empty string sends the request without credentials.
  std::string const request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  return raw_http_exchange(port, request, timeout);
}

// Walks the body chunk by chunk and keeps what it decoded before any error.
// "3\r\nabc\r\n0\r\n\r\n" gives data "abc", sizes {3, 0} and complete set.
chunked_body dechunk(std::string_view body) {
  chunked_body out;
  std::size_t at = 0;
  while (at < body.size()) {
    auto const eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) {
      out.well_formed = false;
      return out;
    }
    std::size_t size = 0;
    auto const line = body.substr(at, eol - at);
    if (line.empty()) {
      out.well_formed = false;
      return out;
    }
    // The size line may hold hex digits only, so a space or a chunk extension makes the body
    // malformed. "1A" reads as 1 * 16 + 10 = 26.
    for (char c : line) {
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v < 0) {
        out.well_formed = false;
        return out;
      }
      size = size * 16 + static_cast<std::size_t>(v);
    }
    out.sizes.push_back(size);
    at = eol + 2;
    if (size == 0) {
      // Nothing but the blank line may follow the zero chunk: trailers or extra bytes count as
      // malformed.
      out.complete = body.substr(at) == "\r\n";
      if (!out.complete) out.well_formed = false;
      return out;
    }
    // The chunk or its CRLF is cut off. What did arrive is still kept: "5\r\nab" gives data "ab"
    // and sizes {5}.
    if (body.size() < at + size + 2) {
      out.data.append(body.substr(at));
      out.well_formed = false;
      return out;
    }
    out.data.append(body.substr(at, size));
    at += size;
    if (body.substr(at, 2) != "\r\n") {
      out.well_formed = false;
      return out;
    }
    at += 2;
  }
  // A body that stops exactly between two chunks, or is empty, stays well_formed but is not
  // complete.
  return out;  // ended without the final chunk
}

void write_bytes(std::filesystem::path const& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open ends up here too, as it leaves the stream in a failed state.
  if (!f) throw std::runtime_error("cannot write " + file.string());
}

namespace {

// The JSON goes through a file beside the input because run_program yields only an exit code.
// Probing the same file again overwrites it. Output that does not parse gives null, like a failed
// run.
nlohmann::json run_ffprobe(std::filesystem::path const& file,
                           std::vector<std::string> const& what) {
  auto const out = file.string() + ".probe.json";
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.insert(argv.end(), {"-of", "json", "-o", out, file.string()});
  if (run_program(argv) != 0) return nullptr;
  std::ifstream f(out);
  try {
    return nlohmann::json::parse(f);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

nlohmann::json ffprobe(std::filesystem::path const& file) {
  return run_ffprobe(file, {"-show_format", "-show_streams"});
}

nlohmann::json ffprobe_packets(std::filesystem::path const& file) {
  return run_ffprobe(file, {"-show_entries", "packet=codec_type,pts_time,flags:format=duration"});
}

std::filesystem::path long_media_path(int seconds, int video_kbps) {
  auto const dir = media_fixture_path(media_fixture::mp3).parent_path();
  auto const path =
      dir / ("long_" + std::to_string(seconds) + "s_" + std::to_string(video_kbps) + "k.mkv");
  // The name carries both parameters, so a file found here was made for the same length and bit
  // rate.
  if (std::filesystem::exists(path)) return path;
  // The process id keeps test processes running side by side from writing to one temporary file.
  auto const tmp = dir / (path.filename().string() + ".tmp." + std::to_string(::getpid()) + ".mkv");
  std::string const d = std::to_string(seconds);
  // At 25 frames a second, "-g 25" puts key frames at most one second apart, which gives seeks
  // nearby places to start.
  int const rc = run_program({"ffmpeg",
                              "-nostdin",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=duration=" + d + ":size=320x240:rate=25",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=" + d + ":sample_rate=44100",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-g",
                              "25",
                              "-pix_fmt",
                              "yuv420p",
                              "-b:v",
                              std::to_string(video_kbps) + "k",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "64k",
                              "-f",
                              "matroska",
                              tmp.string()},
                             120s);
  if (rc != 0) throw std::runtime_error("ffmpeg could not make the long media file");
  // Renamed only after ffmpeg succeeded, so an interrupted run leaves no partial file for the
  // exists() check above to accept.
  std::filesystem::rename(tmp, path);
  return path;
}

// pred sees everything in `received`, including text from earlier calls, so this can return true
// without reading. It may also read past the part pred was waiting for.
bool read_until(raw_connection& c, std::string& received,
                std::function<bool(std::string const&)> const& pred,
                std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!pred(received)) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.fd(), POLLIN, 0};
    // Waits in slices of at most 100 ms. A slice that ends empty or is interrupted goes back to
    // test pred and the deadline again.
    int const r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (r <= 0) continue;
    ssize_t const n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return pred(received);
    received.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Returns without reading any of the reply, so the test decides when, and how much, to read.
std::unique_ptr<raw_connection> start_get(std::uint16_t port, std::string const& target,
                                          int receive_buffer) {
  auto c = std::make_unique<raw_connection>(port, receive_buffer);
  c->send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + admin_basic + "\r\n");
  return c;
}

// Uses the v1 info hash, so the torrent must have one. `more` is appended as it is and needs its
// own "&": file 2 with "&ts=12" ends in "&file=2&ts=12".
std::string media_target(std::string_view endpoint, lt::torrent_info const& ti, int file,
                         std::string const& more) {
  return std::string(endpoint) + "?ih=" + to_hex(ti.info_hashes().v1) +
         "&file=" + std::to_string(file) + more;
}

}  // namespace velmora::test
