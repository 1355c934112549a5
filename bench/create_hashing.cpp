// Hashing throughput of create-torrent: the action's torrent builder (file
// list with the hidden-name filter, v1 torrent, set_piece_hashes with the
// stop check in the progress callback) against a bare lt::set_piece_hashes
// over the same tree, measured alternately in the same run (best of each).
// Prints MiB/s of both and the ratio builder/bare (goal >= 0.95).
//   bench_create_hashing [tree size in MiB, default 2048] [rounds, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <libtorrent/create_torrent.hpp>

#include "libtorrent-webui/src/create/torrent_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// A folder of files of mixed sizes adding up to total bytes.
void make_tree(fs::path const& root, std::uint64_t total) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::uint64_t left = total;
  int n = 0;
  while (left > 0) {
    std::uint64_t const size =
        std::min<std::uint64_t>(left, (n % 3 + 1) * 96ULL * 1024 * 1024 + 12345);
    fs::path const p =
        root / ("dir" + std::to_string(n % 4)) / ("file" + std::to_string(n) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::uint64_t written = 0;
    while (written < size) {
      auto const chunk =
          static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written));
      block[0] = static_cast<char>(n + written);  // no two blocks alike
      out.write(block.data(), chunk);
      written += static_cast<std::uint64_t>(chunk);
    }
    left -= size;
    ++n;
  }
}

double bare(fs::path const& source, bool with_callback = false) {
  auto const t0 = clk::now();
  lt::file_storage files;
  lt::add_files(files, source.string());
  lt::create_torrent t(files, 0, lt::create_torrent::v1_only);
  if (with_callback)
    lt::set_piece_hashes(t, source.parent_path().string(), [](lt::piece_index_t) {});
  else
    lt::set_piece_hashes(t, source.parent_path().string());
  auto const buf = t.generate_buf();
  if (buf.empty()) std::abort();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

double builder(fs::path const& source) {
  std::atomic<bool> stop{false};
  velmora::torrent_build_request req;
  req.source = source.string();
  req.trackers = {"http://127.0.0.1:9/announce"};
  req.should_stop = [&stop] { return stop.load(std::memory_order_relaxed); };
  auto const t0 = clk::now();
  auto const result = velmora::build_torrent(req);
  if (!result.ok()) {
    std::fprintf(stderr, "build failed: %s\n", result.error.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(clk::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  velmora::test::temp_dir dir;
  fs::path const source = dir.path() / "share";
  std::printf("tree: %llu MiB in %s\n", static_cast<unsigned long long>(mib), source.c_str());
  make_tree(source, mib * 1024 * 1024);
  // Both read from the page cache: one untimed pass warms it.
  bare(source);

  double best_bare = 1e30;
  double best_builder = 1e30;
  double best_callback = 1e30;
  for (int i = 0; i < rounds; ++i) {
    // Alternating order, so that neither always runs second.
    if (i % 2 == 0) {
      best_bare = std::min(best_bare, bare(source));
      best_builder = std::min(best_builder, builder(source));
    } else {
      best_builder = std::min(best_builder, builder(source));
      best_bare = std::min(best_bare, bare(source));
    }
    best_callback = std::min(best_callback, bare(source, true));
  }
  double const size = static_cast<double>(mib);
  std::printf("bare set_piece_hashes: %.1f MiB/s (%.2f s)\n", size / best_bare, best_bare);
  std::printf("bare with a no-op progress callback: %.1f MiB/s (%.2f s)\n", size / best_callback,
              best_callback);
  std::printf("create-torrent builder: %.1f MiB/s (%.2f s)\n", size / best_builder, best_builder);
  std::printf("ratio builder/bare: %.3f (goal >= 0.95)\n", best_bare / best_builder);
  return 0;
}
