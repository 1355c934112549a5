// "/download" of a file of a complete torrent against civetweb's own
// mg_send_file of the same file, both served by the same server over
// loopback in the same run. Prints the throughput ratio download/send (goal
// >= 0.7), the time to the first body byte of a mid-file range, the peak
// anonymous RSS above idle while downloading (goal < 64 MiB whatever the
// file's size), and, while the torrent itself downloads from a loopback
// seeder, the bytes served per second against the torrent's download rate.
//   bench_download_send [size in MiB, default 2048] [piece size in KiB, default 1024]
// VELMORA_BENCH_MIB sets the size too (the argument wins); the file is made
// once under the temporary folder and kept for later runs.
#include <civetweb.h>

#include <algorithm>
#include <random>
#include <string_view>

#include "bench/streamer_common.hpp"
#include "libtorrent-webui/src/download/file_downloader.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"

using namespace velmora::bench;

namespace {

std::filesystem::path data_folder() {
  auto const dir = std::filesystem::temp_directory_path() / "velmora-bench-download";
  std::filesystem::create_directories(dir / "content");
  return dir;
}

// A file of `mib` MiB of pseudo-random bytes (not compressible, not sparse).
std::filesystem::path big_file(int mib) {
  auto const out = data_folder() / "content" / ("data_" + std::to_string(mib) + ".bin");
  auto const size = static_cast<std::uintmax_t>(mib) << 20;
  if (std::filesystem::exists(out) && std::filesystem::file_size(out) == size) return out;
  auto const tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block((8u << 20) / sizeof(std::uint64_t));
    for (std::uintmax_t done = 0; done < size; done += block.size() * sizeof(std::uint64_t)) {
      for (auto& v : block) v = rng();
      f.write(reinterpret_cast<char const*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    if (!f) throw std::runtime_error("could not write the test file");
  }
  std::filesystem::rename(tmp, out);
  return out;
}

// The baseline face: civetweb sends the file itself (ranges included).
class send_file_handler final : public velmora::http_handler {
 public:
  explicit send_file_handler(std::filesystem::path file) : file_(std::move(file)) {}
  bool handle_http(velmora::http_request& req) override {
    if (req.raw_path() != "/sendfile") return false;
    ::mg_send_file(req.native_connection(), file_.c_str());
    return true;
  }

 private:
  std::filesystem::path file_;
};

class download_server {
 public:
  download_server(piece_session& s, std::filesystem::path const& file)
      : downloader_(s.ses(), s.requests(), nullptr), sender_(file) {
    server_.add_handler(&downloader_);
    server_.add_handler(&sender_);
    server_.start(0, std::nullopt, 4);
  }
  ~download_server() { server_.stop(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }
  velmora::file_downloader const& downloader() const { return downloader_; }

 private:
  velmora::file_downloader downloader_;
  send_file_handler sender_;
  velmora::webui_server server_;
};

// Samples the process's anonymous RSS while it lives.
class rss_sampler {
 public:
  rss_sampler()
      : thread_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), rss_kib());
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~rss_sampler() { finish(); }
  long finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct transfer {
  int status = 0;
  std::uint64_t body = 0;       // body bytes received
  std::uint64_t announced = 0;  // Content-Length
  double ttfb = -1;             // seconds to the first body byte
  double seconds = 0;           // to the end of the body
  bool complete() const { return status / 100 == 2 && body == announced; }
};

// One GET, the body read as fast as it comes and thrown away. stop_after:
// bytes of body after which the reply is abandoned (0: read it all).
transfer fetch(std::uint16_t port, std::string const& target, std::string const& range = {},
               std::uint64_t stop_after = 0, std::chrono::seconds timeout = 600s) {
  transfer t;
  velmora::test::raw_connection c(port);
  auto const t0 = clk::now();
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YTpi\r\n";
  if (!range.empty()) request += "Range: bytes=" + range + "\r\n";
  c.send_all(request + "\r\n");
  std::vector<char> buf(1 << 20);
  std::string head;
  bool in_body = false;
  auto const deadline = t0 + timeout;
  while (clk::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t const n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      head.append(got);
      auto const end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      t.status = std::atoi(head.c_str() + head.find(' ') + 1);
      auto const cl = head.find("Content-Length: ");
      if (cl != std::string::npos) t.announced = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
      got = std::string_view(head).substr(end + 4);
    }
    if (!got.empty() && t.ttfb < 0) t.ttfb = seconds_since(t0);
    t.body += got.size();
    if ((t.announced != 0 && t.body >= t.announced) || (stop_after != 0 && t.body >= stop_after))
      break;
  }
  t.seconds = seconds_since(t0);
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void wait_seeding(lt::torrent_handle const& h) {
  for (int i = 0; i < 3000 && !h.status({}).is_seeding; ++i) std::this_thread::sleep_for(100ms);
}

}  // namespace

int main(int argc, char** argv) {
  char const* env_mib = std::getenv("VELMORA_BENCH_MIB");
  int const mib = argc > 1 ? std::atoi(argv[1]) : env_mib ? std::atoi(env_mib) : 2048;
  int const piece_kib = argc > 2 ? std::atoi(argv[2]) : 1024;
  if (mib < 8 || piece_kib < 16) {
    std::fprintf(stderr, "size at least 8 MiB, pieces at least 16 KiB\n");
    return 2;
  }
  auto const file = big_file(mib);
  auto const size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
  double const size_mb = static_cast<double>(size) / 1e6;
  std::printf("file: %s, %.1f MB, pieces of %d KiB\n", file.filename().c_str(), size_mb, piece_kib);
  auto const ti = torrent_of(file, piece_kib * 1024);
  std::string const query = "?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";

  piece_session seeder;
  auto const seed = seeder.add(ti, file.parent_path().string(), {});
  // A full check first: in seed mode the engine would hash every piece on
  // its first read, inside the measurement.
  wait_seeding(seed);
  if (!seed.status({}).is_seeding) {
    std::printf("the torrent did not finish checking\n");
    return 1;
  }

  bool ok = true;
  {
    download_server server(seeder, file);
    long const idle = rss_kib();

    // Throughput: whole file, alternating, best of three each.
    double best_send = 1e9, best_download = 1e9;
    long peak = 0;
    for (int run = 0; run < 3; ++run) {
      auto const s = fetch(server.port(), "/sendfile");
      ok = ok && s.complete();
      if (s.complete()) best_send = std::min(best_send, s.seconds);
      rss_sampler rss;
      auto const d = fetch(server.port(), "/download" + query);
      peak = std::max(peak, rss.finish());
      ok = ok && d.complete();
      if (d.complete()) best_download = std::min(best_download, d.seconds);
      std::printf("run %d: mg_send_file %.2f s, /download %.2f s%s\n", run + 1, s.seconds,
                  d.seconds, s.complete() && d.complete() ? "" : " (INCOMPLETE)");
    }
    double const send_rate = size_mb / best_send, download_rate = size_mb / best_download;
    std::printf("mg_send_file: %.0f MB/s; /download: %.0f MB/s\n", send_rate, download_rate);
    std::printf("ratio /download / mg_send_file throughput: %.2f (goal >= 0.7)\n",
                download_rate / send_rate);
    std::printf("peak anonymous RSS above idle during /download: %.1f MiB (goal < 64)\n",
                static_cast<double>(std::max(0L, peak - idle)) / 1024);

    // Time to the first byte of a 1 MiB range in the middle of the file, at
    // offsets that differ per run so no piece is reused.
    std::vector<double> send_ttfb, download_ttfb;
    for (int i = 0; i < 9; ++i) {
      std::uint64_t const first = size / 2 + static_cast<std::uint64_t>(i) * 3 * (1u << 20) + 12345;
      if (first + (1u << 20) > size) break;
      std::string const range =
          std::to_string(first) + "-" + std::to_string(first + (1u << 20) - 1);
      auto const s = fetch(server.port(), "/sendfile", range);
      auto const d = fetch(server.port(), "/download" + query, range);
      ok = ok && s.status == 206 && d.status == 206 && s.complete() && d.complete();
      send_ttfb.push_back(s.ttfb);
      download_ttfb.push_back(d.ttfb);
    }
    std::printf(
        "mid-file range, first body byte (median): mg_send_file %.2f ms, /download %.2f ms\n",
        median(send_ttfb) * 1000, median(download_ttfb) * 1000);
  }

  // While the torrent downloads: a second session fetches it from the
  // seeder and serves "/download" of the whole file at the same time.
  {
    piece_session down;
    auto const dir = data_folder() / "downloading";
    std::filesystem::remove_all(dir);
    auto const h = down.add(ti, dir.string(), {});
    download_server server(down, file);
    long const idle = rss_kib();
    rss_sampler rss;
    auto const t0 = clk::now();
    h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                    static_cast<unsigned short>(velmora::test::listen_port(seeder.ses()))});
    auto const d = fetch(server.port(), "/download" + query, {}, 0, 900s);
    double const served_s = seconds_since(t0);
    wait_seeding(h);
    double const torrent_s = seconds_since(t0);
    long const peak = rss.finish();
    ok = ok && d.complete();
    std::printf(
        "while downloading: /download served %.1f MB in %.2f s (%.0f MB/s), the torrent "
        "downloaded %.1f MB in %.2f s (%.0f MB/s); ratio %.2f%s\n",
        static_cast<double>(d.body) / 1e6, served_s, static_cast<double>(d.body) / 1e6 / served_s,
        size_mb, torrent_s, size_mb / torrent_s,
        (static_cast<double>(d.body) / served_s) / (size_mb * 1e6 / torrent_s),
        d.complete() ? "" : " (INCOMPLETE)");
    std::printf("peak anonymous RSS above idle while downloading: %.1f MiB\n",
                static_cast<double>(std::max(0L, peak - idle)) / 1024);
    std::filesystem::remove_all(dir);
  }
  return ok ? 0 : 1;
}
