#include "core/settings/settings_logger.hpp"

#include <utility>

namespace velmora {

settings_logger::settings_logger(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

void settings_logger::log(std::string const& text) {
  if (!log_) return;
  try {
    log_->debug("{}", text);
  } catch (...) {
    // Called from the periodic save's thread: a log line must never end it.
  }
}

}  // namespace velmora
