// Remux throughput of a complete ~1 GiB H.264/AAC Matroska file through
// "/stream" (torrent pieces in, chunked fragmented MP4 out over loopback
// HTTP) against the ffmpeg command line doing the same remux to /dev/null,
// measured in the same run. Prints the throughput ratio streamer/ffmpeg
// (goal >= 0.9), CPU seconds of each and the streamer's peak RSS growth, and
// checks the reply (chunk framing, MP4 box structure). With several runs the
// two alternate, and the medians are compared: the machine may be shared.
//   bench_streamer_remux [size in MiB, default 1024] [piece size in KiB, default 1024]
//                        [runs, default 1]
#include <algorithm>
#include <memory>
#include <vector>

#include "bench/streamer_common.hpp"

using namespace velmora::bench;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto const n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int const mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int const piece_kib = argc > 2 ? std::atoi(argv[2]) : 1024;
  int const runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  auto const file = big_media(mib);
  double const size_mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("input: %s, %.1f MB, pieces of %d KiB, %d run(s)\n", file.filename().c_str(), size_mb,
              piece_kib, runs);

  // Made after the first ffmpeg run, as a single run always did: a child
  // spawned from a process that has read the file would count its pages.
  std::shared_ptr<lt::torrent_info const> ti;
  std::string target;
  std::unique_ptr<piece_session> ses;
  std::unique_ptr<stream_server> server;

  std::vector<double> ffmpeg_s, ffmpeg_cpu, stream_s, stream_cpu, ratios;
  long peak_rss_growth = 0;
  long ffmpeg_rss_mib = 0;
  bool all_good = true;
  for (int run = 0; run < runs; ++run) {
    // Baseline: ffmpeg's own remux with the streamer's muxer options.
    double const child_cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto const t0 = clk::now();
    int const rc = velmora::test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-map", "0:a:0",
         "-c", "copy", "-movflags", "frag_keyframe+empty_moov+delay_moov", "-frag_size", "524288",
         "-f", "mp4", "-"},
        1800s);
    double const f_s = seconds_since(t0);
    double const f_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_cpu0;
    if (run == 0) {
      // Later children, spawned from this process grown big, count its memory.
      rusage children{};
      getrusage(RUSAGE_CHILDREN, &children);
      ffmpeg_rss_mib = children.ru_maxrss / 1024;
    }
    if (rc != 0) {
      std::printf("ffmpeg failed (%d)\n", rc);
      return 1;
    }

    if (!ses) {
      ti = torrent_of(file, piece_kib * 1024);
      target = "/stream?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";
      ses = std::make_unique<piece_session>();
      server = std::make_unique<stream_server>(*ses);
    }
    // Every run streams from a torrent added afresh, so that none finds
    // the file already mapped by the engine from the run before. A full
    // check first: in seed mode the engine would hash every piece on its
    // first read, inside the measurement.
    auto const h = ses->add(ti, file.parent_path().string(), {});
    piece_session::wait_seeding(h, 120s);

    long const rss0 = rss_kib();
    double const cpu0 = cpu_seconds(RUSAGE_SELF);
    auto const r = read_stream(server->port(), target);
    double const cpu = cpu_seconds(RUSAGE_SELF) - cpu0;

    ses->remove(h, 6s);
    peak_rss_growth = std::max(peak_rss_growth, std::max(0L, r.peak_rss_kib - rss0) / 1024);
    bool const good = r.complete && r.framing_ok && r.mp4_ok;
    all_good = all_good && good;

    ffmpeg_s.push_back(f_s);
    ffmpeg_cpu.push_back(f_cpu);
    stream_s.push_back(r.seconds);
    stream_cpu.push_back(cpu);
    ratios.push_back(f_s / r.seconds);
    std::printf(
        "run %d: ffmpeg %.2f s (CPU %.2f s), streamer %.2f s (CPU %.2f s, first byte %.0f ms, "
        "%.1f MB in %llu chunks, complete %s, framing %s, MP4 boxes %s), ratio %.2f\n",
        run + 1, f_s, f_cpu, r.seconds, cpu, r.ttfb * 1000, static_cast<double>(r.bytes) / 1e6,
        static_cast<unsigned long long>(r.chunks), r.complete ? "yes" : "NO",
        r.framing_ok ? "ok" : "BROKEN", r.mp4_ok ? "ok" : "BROKEN", f_s / r.seconds);
  }

  char const* of = runs > 1 ? " (medians)" : "";
  std::printf("ffmpeg:   %.2f s, %.1f MB/s of input, CPU %.2f s, peak RSS %ld MiB (first run)%s\n",
              median(ffmpeg_s), size_mb / median(ffmpeg_s), median(ffmpeg_cpu), ffmpeg_rss_mib, of);
  std::printf(
      "streamer: %.2f s, %.1f MB/s of input, CPU %.2f s (server, engine and client)%s, "
      "replies complete and well formed %s\n",
      median(stream_s), size_mb / median(stream_s), median(stream_cpu), of,
      all_good ? "yes" : "NO");
  std::printf("streamer peak anonymous RSS growth during the stream: %ld MiB\n", peak_rss_growth);
  std::printf("ratio streamer/ffmpeg throughput: %.2f (goal >= 0.9)%s\n", median(ratios),
              runs > 1 ? " (median of the runs' ratios)" : "");
  return all_good ? 0 : 1;
}
