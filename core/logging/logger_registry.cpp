/*
 * Builds named loggers on demand over one shared sink, opened once by the constructor, so
 * size-based rotation covers the output of all of them together.
 */
#include "core/logging/logger_registry.hpp"

#include <cstdio>
#include <sys/stat.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace velmora {

namespace {

std::shared_ptr<spdlog::sinks::sink> make_sink(std::string const& path) {
  spdlog::file_event_handlers handlers;
  // The log may hold names of the user's files: keep it private, also for
  // the files that rotation creates.
  handlers.after_open = [](spdlog::filename_t const&, std::FILE* f) {
    if (f != nullptr) ::fchmod(::fileno(f), 0600);
  };
  try {
    // The false argument turns off rotation at opening, so a restart appends to the existing log.
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path, logger_registry::max_file_size, logger_registry::max_files, false, handlers);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: cannot open log file %s: %s\n", path.c_str(), e.what());
    // The null sink drops every message, so callers can log without checking whether the file
    // opened.
    return std::make_shared<spdlog::sinks::null_sink_mt>();
  }
}

}  // namespace

logger_registry::logger_registry(int level, std::string const& log_path)
    : path_(log_path), level_(level), sink_(make_sink(log_path)) {}

std::shared_ptr<spdlog::logger> logger_registry::get(std::string const& name) {
  std::lock_guard lock(mutex_);
  // A new name gets an empty pointer here, which marks the logger as still to be created.
  auto& slot = loggers_[name];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(name, sink_);
    slot->set_level(static_cast<spdlog::level::level_enum>(level_));
    slot->flush_on(spdlog::level::err);
  }
  return slot;
}

}  // namespace velmora
