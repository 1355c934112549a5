#pragma once
// Small measuring helpers the benchmarks share. Header-only: every .cpp in
// bench/ is a benchmark program.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace velmora::bench {

// The p-th share (0..1) of samples in ascending order (nearest rank); 0 for
// no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto const at = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(v.size() - 1, at)];
}

// Milliseconds on the steady clock since t0.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velmora::bench
