#pragma once
// A periodic-operation logger that keeps every line, for tests.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings/periodic_operation.hpp"

namespace velmora::test {

class recording_logger : public velmora::periodic_operation::logger {
 public:
  void log(std::string const& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Without the job's own "thread status" and "operation status" lines.
  std::vector<std::string> store_lines() const {
    auto all = lines();
    std::erase_if(all, [](std::string const& l) {
      return l.starts_with("thread status: ") || l.starts_with("operation status: ");
    });
    return all;
  }

  long count(std::string const& line) const {
    auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::test
