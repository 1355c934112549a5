// Remux throughput of a complete ~1 GiB H.264/AAC Matroska file through
// "/stream" (torrent pieces in, chunked fragmented MP4 out over loopback
// HTTP) against the ffmpeg command line doing the same remux to /dev/null,
// measured in the same run. Prints the throughput ratio streamer/ffmpeg
// (goal >= 0.9), CPU seconds of each and the streamer's peak RSS growth.
//   bench_streamer_remux [size in MiB, default 1024] [piece size in KiB, default 1024]
#include "bench/streamer_common.hpp"

using namespace velmora::bench;

int main(int argc, char** argv) {
  int const mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int const piece_kib = argc > 2 ? std::atoi(argv[2]) : 1024;
  auto const file = big_media(mib);
  double const size_mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("input: %s, %.1f MB, pieces of %d KiB\n", file.filename().c_str(), size_mb, piece_kib);

  // Baseline: ffmpeg's own remux with the streamer's muxer options.
  double const child_cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = clk::now();
  int const rc = velmora::test::run_program(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-map", "0:a:0",
       "-c", "copy", "-movflags", "frag_keyframe+empty_moov+delay_moov", "-frag_size", "524288",
       "-f", "mp4", "-"},
      1800s);
  double const ffmpeg_s = seconds_since(t0);
  double const ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_cpu0;
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  if (rc != 0) {
    std::printf("ffmpeg failed (%d)\n", rc);
    return 1;
  }

  reading_session ses;
  auto const ti = torrent_of(file, piece_kib * 1024);
  auto const h = ses.add(ti, file.parent_path().string(), {});
  // A full check first: in seed mode the engine would hash every piece on
  // its first read, inside the measurement.
  for (int i = 0; i < 1200 && !h.status({}).is_seeding; ++i) std::this_thread::sleep_for(100ms);
  stream_server server(ses);
  std::string const target =
      "/stream?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";

  long const rss0 = rss_kib();
  double const cpu0 = cpu_seconds(RUSAGE_SELF);
  auto const r = read_stream(server.port(), target);
  double const cpu = cpu_seconds(RUSAGE_SELF) - cpu0;

  double const ffmpeg_rate = size_mb / ffmpeg_s;
  double const stream_rate = size_mb / r.seconds;
  std::printf("ffmpeg:   %.2f s, %.1f MB/s of input, CPU %.2f s, peak RSS %ld MiB\n", ffmpeg_s,
              ffmpeg_rate, ffmpeg_cpu, children.ru_maxrss / 1024);
  std::printf("streamer: %.2f s, %.1f MB/s of input, CPU %.2f s (server, engine and client), "
              "%.1f MB sent, complete %s, first byte %.0f ms\n",
              r.seconds, stream_rate, cpu, static_cast<double>(r.bytes) / 1e6,
              r.complete ? "yes" : "NO", r.ttfb * 1000);
  std::printf("streamer peak anonymous RSS growth during the stream: %ld MiB\n",
              std::max(0L, r.peak_rss_kib - rss0) / 1024);
  std::printf("ratio streamer/ffmpeg throughput: %.2f (goal >= 0.9)\n", stream_rate / ffmpeg_rate);
  return r.complete ? 0 : 1;
}
