#pragma once
// Shared by the streamer benchmarks: a big H.264/AAC Matroska file made with
// ffmpeg (cached), a loopback session that serves piece reads, a server with
// the streamer, and a client that reads a "/stream" reply as fast as it
// comes.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <spdlog/sinks/null_sink.h>

#include "core/base/hex_digit.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/pieces/file_requests.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "media/streamer/media_streamer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/piece_session.hpp"

namespace velmora::bench {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

inline double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Anonymous memory only: the engine maps the torrent's files, and their
// pages would count as resident too.
inline long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

inline std::filesystem::path work_folder() {
  auto const dir = std::filesystem::temp_directory_path() / "velmora-bench-stream";
  std::filesystem::create_directories(dir / "content");
  return dir;
}

// An H.264/AAC Matroska file of about `mib` MiB: a 20 s clip at 20 Mbit/s,
// copied end to end as often as needed.
inline std::filesystem::path big_media(int mib) {
  auto const dir = work_folder();
  auto const out = dir / "content" / ("big_" + std::to_string(mib) + ".mkv");
  if (std::filesystem::exists(out)) return out;
  auto const clip = dir / "clip.mkv";
  if (!std::filesystem::exists(clip)) {
    int const rc = velmora::test::run_program({"ffmpeg",
                                               "-nostdin",
                                               "-v",
                                               "error",
                                               "-y",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc2=duration=20:size=1280x720:rate=25",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "sine=frequency=440:duration=20:sample_rate=48000",
                                               "-c:v",
                                               "libx264",
                                               "-preset",
                                               "ultrafast",
                                               "-g",
                                               "50",
                                               "-b:v",
                                               "20M",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-c:a",
                                               "aac",
                                               "-b:a",
                                               "128k",
                                               "-f",
                                               "matroska",
                                               clip.string()},
                                              600s);
    if (rc != 0) throw std::runtime_error("ffmpeg could not make the clip");
  }
  auto const clip_mib = std::max<std::uintmax_t>(1, std::filesystem::file_size(clip) >> 20);
  int const loops = static_cast<int>(std::max<std::uintmax_t>(1, mib / clip_mib));
  auto const tmp = out.string() + ".tmp.mkv";
  int const rc = velmora::test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i",
       clip.string(), "-c", "copy", "-f", "matroska", tmp},
      600s);
  if (rc != 0) throw std::runtime_error("ffmpeg could not make the big file");
  std::filesystem::rename(tmp, out);
  return out;
}

inline std::shared_ptr<lt::torrent_info const> torrent_of(std::filesystem::path const& file,
                                                          int piece_size) {
  lt::file_storage fs;
  lt::add_files(fs, file.string());
  lt::create_torrent ct(fs, piece_size, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, file.parent_path().string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info const>(buf, lt::from_span);
}

using velmora::test::piece_session;

class stream_server {
 public:
  // adapters: the encoders the streamer may use (none: remux only); logger:
  // where the streamer logs (none: nowhere).
  explicit stream_server(piece_session& s, velmora::adapter_factory adapters = {},
                         std::shared_ptr<spdlog::logger> logger = nullptr)
      : streamer_(s.ses(), &s.requests(),
                  logger ? std::move(logger)
                         : std::make_shared<spdlog::logger>(
                               "stream", std::make_shared<spdlog::sinks::null_sink_mt>()),
                  {}, nullptr, std::move(adapters)) {
    server_.add_handler(&streamer_);
    // The program's worker count: the long-request shares come from it, and
    // a seek (the old stream ending, "/ts_offset" and the new stream) needs
    // three piece waits at once.
    server_.start(0, std::nullopt, 25);
  }
  ~stream_server() {
    streamer_.stop();
    server_.stop();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }

 private:
  velmora::media_streamer streamer_;
  webui_server server_;
};

// Follows a chunked body as it arrives: the chunk framing, and the top-level
// boxes of the MP4 inside it (every box's size leads exactly to the next
// box and the body ends on a box boundary), so that a stream the muxer got
// wrong cannot pass for a fast one.
class chunked_mp4_check {
 public:
  // Bytes after the header block: "HEX\r\n" data "\r\n" ... "0\r\n\r\n".
  void feed(char const* p, std::size_t n) {
    while (n > 0 && ok_) {
      if (in_data_ > 0) {
        std::size_t const take = std::min<std::size_t>(n, in_data_);
        boxes(reinterpret_cast<std::uint8_t const*>(p), take);
        in_data_ -= take;
        p += take;
        n -= take;
        continue;
      }
      line_.push_back(*p++);
      --n;
      if (line_.size() > 32) ok_ = false;
      if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0) continue;
      std::string const text = line_.substr(0, line_.size() - 2);
      line_.clear();
      if (after_data_) {  // the "\r\n" that closes a chunk's data
        after_data_ = false;
        if (!text.empty()) ok_ = false;
        continue;
      }
      if (ended_) {  // the empty line after the final chunk
        ok_ = text.empty() && !done_;
        done_ = true;
        continue;
      }
      std::uint64_t size = 0;
      bool hex = !text.empty();
      for (char c : text) {
        // Upper-case hex only, as the streamer writes it.
        int const v = c >= 'a' && c <= 'f' ? -1 : velmora::hex_digit_value(c);
        if (v < 0) hex = false;
        size = size * 16 + static_cast<std::uint64_t>(v < 0 ? 0 : v);
      }
      if (!hex || done_) {
        ok_ = false;
      } else if (size == 0) {
        ended_ = true;
      } else {
        in_data_ = size;
        after_data_ = true;
        ++chunks_;
      }
    }
  }
  bool framing_ok() const { return ok_ && done_; }
  bool boxes_ok() const { return box_ok_ && box_left_ == 0 && head_.empty() && boxes_ > 0; }
  std::uint64_t chunks() const { return chunks_; }
  std::uint64_t boxes_seen() const { return boxes_; }
  // Top-level boxes received whole.
  std::uint64_t complete_boxes() const { return box_left_ > 0 ? boxes_ - 1 : boxes_; }

 private:
  void boxes(std::uint8_t const* p, std::size_t n) {
    while (n > 0 && box_ok_) {
      if (box_left_ > 0) {
        std::size_t const take = std::min<std::uint64_t>(n, box_left_);
        box_left_ -= take;
        p += take;
        n -= take;
        continue;
      }
      head_.push_back(*p++);
      --n;
      if (head_.size() < 8) continue;
      std::uint64_t size = (std::uint64_t{head_[0]} << 24) | (std::uint64_t{head_[1]} << 16) |
                           (std::uint64_t{head_[2]} << 8) | head_[3];
      std::size_t header = 8;
      if (size == 1) {  // a 64-bit size follows the type
        if (head_.size() < 16) continue;
        size = 0;
        for (int i = 8; i < 16; ++i) size = size << 8 | head_[static_cast<std::size_t>(i)];
        header = 16;
      }
      for (int i = 4; i < 8; ++i)
        if (head_[static_cast<std::size_t>(i)] < 0x20 || head_[static_cast<std::size_t>(i)] > 0x7e)
          box_ok_ = false;
      if (size < header) box_ok_ = false;  // 0 ("to the end") is not written by a live stream
      box_left_ = size - header;
      head_.clear();
      ++boxes_;
    }
  }

  std::string line_;
  std::uint64_t in_data_ = 0;
  bool after_data_ = false;
  bool ended_ = false;
  bool done_ = false;
  bool ok_ = true;
  std::uint64_t chunks_ = 0;
  std::vector<std::uint8_t> head_;
  std::uint64_t box_left_ = 0;
  std::uint64_t boxes_ = 0;
  bool box_ok_ = true;
};

struct stream_result {
  double ttfb = -1;         // seconds to the first body byte
  double seconds = 0;       // to the end of the reply
  std::uint64_t bytes = 0;  // reply bytes
  bool complete = false;    // ended with the final chunk
  long peak_rss_kib = 0;    // the process's highest RSS seen while streaming
  bool framing_ok = false;  // every chunk well framed, the final chunk last
  bool mp4_ok = false;      // the body's top-level MP4 boxes follow each other exactly
  std::uint64_t chunks = 0;
};

// Reads one "/stream" reply to its end, discarding it.
inline stream_result read_stream(std::uint16_t port, std::string const& target,
                                 std::chrono::seconds timeout = 1800s, bool stop_at_first = false) {
  stream_result r;
  velmora::test::raw_connection c(port);
  auto const t0 = clk::now();
  // Any account will do: the server runs without an account store.
  c.send_all("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YTpi\r\n\r\n");
  std::vector<char> buf(1 << 20);
  std::string head;
  std::string tail;
  bool in_body = false;
  chunked_mp4_check check;
  auto const deadline = t0 + timeout;
  int samples = 0;
  while (clk::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t const n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    r.bytes += static_cast<std::uint64_t>(n);
    if (in_body) {
      check.feed(buf.data(), static_cast<std::size_t>(n));
    } else {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto const end = head.find("\r\n\r\n");
      if (end != std::string::npos && head.size() > end + 4) {
        in_body = true;
        r.ttfb = seconds_since(t0);
        if (stop_at_first) return r;
        // The first chunk's "\r\n" closed the header block.
        check.feed(head.data() + end + 4, head.size() - end - 4);
      }
    }
    tail.append(buf.data(), static_cast<std::size_t>(n));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    if (++samples % 64 == 0) r.peak_rss_kib = std::max(r.peak_rss_kib, rss_kib());
  }
  r.seconds = seconds_since(t0);
  r.complete = tail.size() >= 7 && tail.compare(tail.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
  r.framing_ok = check.framing_ok();
  r.mp4_ok = check.boxes_ok();
  r.chunks = check.chunks();
  return r;
}

}  // namespace velmora::bench
