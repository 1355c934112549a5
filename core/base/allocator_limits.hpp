#pragma once
// How much freed memory the C library's allocator may keep from the system.
// The program calls limit_allocator_retention() first thing in main(),
// before it starts any thread; any thread may call it, once.
namespace velmora {

// Each thread that allocates gets a malloc arena of its own (up to eight per
// core), and after the first large block is freed the allocator serves later
// ones from those arenas and keeps them there: with 10,000 torrents every
// list reply and state update left megabytes in the arena of the thread that
// made it. Bounds the arenas and fixes the size from which blocks get pages
// of their own (32 MiB), so that it does not move with what was freed; free
// memory at a heap's top goes back at once, the rest with the program's
// trims after large work.
void limit_allocator_retention() noexcept;

// Its two parts apart, for benchmarks that attribute memory to each; same
// rule (before any other thread starts).
void limit_allocator_arenas() noexcept;
void fix_allocator_large_block_threshold() noexcept;

}  // namespace velmora
