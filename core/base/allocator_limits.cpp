#include "core/base/allocator_limits.hpp"

#include <malloc.h>

namespace velmora {

namespace {

// Measured with 10,000 paused torrents (bench/adds_memory), idle RSS after a
// restart: 159-162 MiB with glibc's defaults, 129 MiB with these values,
// 120-126 MiB with two arenas; 20 full lists now leave the RSS where it was
// instead of 200+ MiB higher. Two arenas were not kept: every engine and
// server thread would contend for their locks on the download path.
constexpr int max_arenas = 8;
// glibc's starting value, fixed: left dynamic, the threshold rises to the
// size of the largest block freed so far (up to 32 MiB) and the trim
// threshold to twice that.
// It costs the download CPU: libtorrent's network thread allocates blocks of
// 1-20 MiB while it downloads from a fast peer (its receive buffers: the
// page faults land in recv's copy), and each gets fresh pages (about 280 MiB
// for 512 MiB downloaded: three times glibc's page faults, 1.2x its CPU in
// bench/core_download's plain-threshold side). A 32 MiB threshold with the
// trim threshold kept at 128 KiB brought faults and CPU back to glibc's but
// left idle RSS with 10,000 torrents up to 10 MiB higher and more of each
// full list behind: kept at 128 KiB.
constexpr int large_block_bytes = 128 * 1024;

}  // namespace

// mallopt() is not documented as safe while other threads allocate: this runs
// first thing in main(), before any other thread exists.
void limit_allocator_retention() noexcept {
  limit_allocator_arenas();
  fix_allocator_large_block_threshold();
}

void limit_allocator_arenas() noexcept {
  ::mallopt(M_ARENA_MAX, max_arenas);  // NOLINT(concurrency-mt-unsafe)
}

void fix_allocator_large_block_threshold() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TRIM_THRESHOLD, large_block_bytes);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace velmora
