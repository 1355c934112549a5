/*
 * Keeps one replaceable callback for exception reports and swallows whatever it throws.
 */
#include "core/base/exception_hook.hpp"

#include <mutex>

namespace {
std::mutex g_mutex;  // guards g_hook
std::function<void(nlohmann::json const&)> g_hook;
}  // namespace

void set_exception_hook(std::function<void(nlohmann::json const&)> hook) {
  std::lock_guard lock(g_mutex);
  g_hook = std::move(hook);
}

void report_exception_to_hook(nlohmann::json const& body) {
  std::function<void(nlohmann::json const&)> hook;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the hook runs unlocked and may itself call set_exception_hook().
    hook = g_hook;
  }
  if (hook) {
    try {
      hook(body);
    } catch (...) {
    }
  }
}
