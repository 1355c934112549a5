#include "core/base/allocator_limits.hpp"

#include <malloc.h>

namespace velmora {

namespace {

// Measured with 10,000 paused torrents (bench/adds_memory), idle RSS after a
// restart: 159-162 MiB with glibc's defaults, 129 MiB with eight arenas and
// the large-block threshold fixed at 128 KiB, 120-126 MiB with two arenas;
// 20 full lists now leave the RSS where it was instead of 200+ MiB higher.
// Two arenas were not kept: every engine and server thread would contend for
// their locks on the download path. With the threshold at 32 MiB below, idle
// RSS was 116-119 MiB against 118 MiB at 128 KiB in the same runs.
constexpr int max_arenas = 8;
// Blocks from this size on get pages of their own, handed back when freed.
// glibc starts at 128 KiB and raises the threshold to the largest block freed
// so far, up to 32 MiB: fixed at that ceiling. At 128 KiB it cost the
// download CPU: libtorrent's network thread allocates blocks of 1-20 MiB
// while it downloads from a fast peer (its receive buffers: the page faults
// land in recv's copy), and each got fresh pages (about 280 MiB for 512 MiB
// downloaded: three times glibc's page faults, 1.2x its CPU in
// bench/core_download's plain-threshold side; at 32 MiB the program's CPU
// was 1.04-1.06x a plain session's). The memory such blocks leave
// free in the heap is handed back by the trims after large work (long lists,
// the stored torrents' load, each statistics run).
constexpr int large_block_mmap_bytes = 32 * 1024 * 1024;
// The free memory at the top of a heap that is handed back at once.
constexpr int top_trim_bytes = 128 * 1024;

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
  ::mallopt(M_MMAP_THRESHOLD, large_block_mmap_bytes);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TRIM_THRESHOLD, top_trim_bytes);          // NOLINT(concurrency-mt-unsafe)
}

}  // namespace velmora
