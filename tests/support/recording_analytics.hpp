/*
 * Keeps reported events in order of arrival behind a mutex, so that other threads can report while
 * a test looks at copies. The constructor installs the object as the reporter and the destructor
 * sets null instead of an earlier reporter, so two lifetimes must not overlap.
 */
#pragma once
// An analytics reporter that records the events it is given; installed as
// the process-wide reporter for its lifetime.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora::test {

class recording_analytics final : public analytics_reporter {
 public:
  struct event {
    std::string name;
    nlohmann::json body;
    int flags;
  };

  recording_analytics() { analytics_reporter::set_instance(this); }
  ~recording_analytics() override { analytics_reporter::set_instance(nullptr); }
  recording_analytics(recording_analytics const&) = delete;
  recording_analytics& operator=(recording_analytics const&) = delete;

  void report_event(std::string const& name, nlohmann::json const& body, int flags) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, body, flags});
  }

  std::vector<event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<event> named(std::string const& name) const {
    std::vector<event> out;
    // Works on the copy from events(), which takes the lock itself; holding mutex_ here as well
    // would deadlock.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<event> events_;
};

}  // namespace velmora::test
