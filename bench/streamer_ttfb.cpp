// Time to the first body byte of "/stream": for a complete file (goal
// < 150 ms), and while the torrent downloads from a loopback seeder limited
// to 2 and 8 MB/s. The baseline, measured in the same run, is "/metadata"
// of the same complete file: opening and probing the input alone. Prints
// each median and its ratio to the baseline.
//   bench_streamer_ttfb [size in MiB, default 256]
#include <algorithm>

#include "bench/streamer_common.hpp"

using namespace velmora::bench;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double metadata_seconds(std::uint16_t port, std::string const& query) {
  auto const t0 = clk::now();
  auto const r = velmora::test::raw_http_exchange(
      port,
      "GET /metadata" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YTpi\r\n\r\n",
      10s);
  return r.status() == 200 ? seconds_since(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int const mib = argc > 1 ? std::atoi(argv[1]) : 256;
  auto const file = big_media(mib);
  auto const ti = torrent_of(file, 1 << 20);
  std::string const query = "?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";

  piece_session seeder;
  auto const seed = seeder.add(ti, file.parent_path().string(), {});
  // A full check first: in seed mode the engine would hash every piece on
  // its first read, inside the measurement.
  piece_session::wait_seeding(seed, 120s);

  std::vector<double> meta, complete;
  {
    stream_server server(seeder);
    for (int i = 0; i < 10; ++i) {
      meta.push_back(metadata_seconds(server.port(), query));
      complete.push_back(read_stream(server.port(), "/stream" + query, 30s, true).ttfb);
    }
  }
  double const base = median(meta);
  std::printf("baseline /metadata (open and probe): %.1f ms\n", base * 1000);
  std::printf("complete file: first byte %.1f ms (ratio %.2f to baseline; goal < 150 ms)\n",
              median(complete) * 1000, median(complete) / base);

  for (int rate_mb : {2, 8}) {
    lt::settings_pack limit;
    limit.set_int(lt::settings_pack::upload_rate_limit, rate_mb * 1000 * 1000);
    piece_session slow(limit);
    slow.limit_loopback_peers();
    auto const s = slow.add(ti, file.parent_path().string(), {});
    piece_session::wait_seeding(s, 60s);

    std::vector<double> times;
    for (int run = 0; run < 3; ++run) {
      // The downloader picks pieces as the program's engine does.
      lt::settings_pack picker;
      picker.set_int(lt::settings_pack::initial_picker_threshold, 0);
      piece_session down(picker);
      auto const dir =
          work_folder() / ("down_" + std::to_string(rate_mb) + "_" + std::to_string(run));
      std::filesystem::remove_all(dir);
      auto const h = down.add(ti, dir.string(), {});
      stream_server server(down);
      h.connect_peer({boost::asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(velmora::test::listen_port(slow.ses()))});
      times.push_back(read_stream(server.port(), "/stream" + query, 120s, true).ttfb);
      std::filesystem::remove_all(dir);
    }
    double const m = median(times);
    std::printf("seeder at %d MB/s: first byte %.0f ms (ratio %.1f to baseline)\n", rate_mb,
                m * 1000, m / base);
  }
  return 0;
}
