#pragma once
// Bounded waits for tests: poll a condition, or pump the main loop until it holds.
#include <chrono>
#include <functional>
#include <thread>

#include "core/base/main_loop.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

inline bool wait_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout = 10s) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bool pump_until(main_loop& loop, std::function<bool()> const& pred,
                       std::chrono::milliseconds timeout = 10s) {
  return loop.run_until(pred, timeout);
}

}  // namespace velmora::test
