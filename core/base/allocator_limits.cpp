#include "core/base/allocator_limits.hpp"

#include <malloc.h>

namespace velmora {

namespace {

// Measured with 10,000 paused torrents (bench/adds_memory): two arenas kept
// the idle RSS 36 MiB below the default and the download's throughput at
// par (bench/core_download).
constexpr int max_arenas = 2;
// glibc's starting value, fixed: left dynamic, the threshold rises to the
// size of the largest block freed so far (up to 32 MiB) and the trim
// threshold to twice that.
constexpr int large_block_bytes = 128 * 1024;

}  // namespace

void limit_allocator_retention() noexcept {
  ::mallopt(M_ARENA_MAX, max_arenas);
  ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
  ::mallopt(M_TRIM_THRESHOLD, large_block_bytes);
}

}  // namespace velmora
