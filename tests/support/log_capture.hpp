#pragma once
// A named spdlog logger at trace level that keeps its last lines in memory,
// each as "<level> <message>" (for instance "error listen-error (...)").
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace velmora::test {

class log_capture {
 public:
  explicit log_capture(std::string name, std::size_t max_lines = 100000)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(max_lines)),
        logger_(std::make_shared<spdlog::logger>(std::move(name), sink_)) {
    sink_->set_pattern("%l %v");
    logger_->set_level(spdlog::level::trace);
  }

  std::shared_ptr<spdlog::logger> const& logger() const { return logger_; }

  std::vector<std::string> lines() const { return sink_->last_formatted(); }

  int count_containing(std::string_view text) const {
    int n = 0;
    for (auto const& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace velmora::test
