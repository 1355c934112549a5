#pragma once
// Named loggers that all write to one rotating log file ("vlweb.log").
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace velmora {

class logger_registry {
 public:
  static constexpr std::size_t max_file_size = 5242880;
  static constexpr std::size_t max_files = 3;

  // level: spdlog levels (0 trace ... 4 error, 5 critical, 6 off).
  // log_path: the rotating file; created 0600. When the file cannot be
  // opened the loggers write nowhere rather than failing construction.
  logger_registry(int level, std::string const& log_path);

  // The logger of that name, created on first use with the shared sink, the
  // registry's level and flush on error.
  std::shared_ptr<spdlog::logger> get(std::string const& name);

  int level() const { return level_; }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
  int level_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::mutex mutex_;  // guards loggers_
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace velmora
