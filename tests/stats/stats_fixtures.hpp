#pragma once
// Shared pieces of the statistics tests: a recording analytics reporter
// installed for one test, a settable clock, torrent statuses.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "core/settings/save_settings_interface.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora::test {

struct recorded_event {
  std::string name;
  nlohmann::json body;
  int flags = 0;
};

class recording_reporter : public analytics_reporter {
 public:
  void report_event(std::string const& name, nlohmann::json const& body, int flags) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, body, flags});
  }
  // Returns a copy, so the caller can go through the events without the lock while more are being
  // recorded.
  std::vector<recorded_event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  int count(std::string const& name) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto const& e : events_) n += e.name == name;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<recorded_event> events_;
};

// Installs a reporter as the process-wide one for its lifetime.
class scoped_reporter {
 public:
  // The former reporter is saved in the initializer list, before r replaces it. A null r leaves
  // the process without a reporter.
  explicit scoped_reporter(analytics_reporter* r) : saved_(analytics_reporter::instance()) {
    analytics_reporter::set_instance(r);
  }
  // Nested instances must end in reverse order, as locals do; otherwise an inner reporter would be
  // put back after its scope.
  ~scoped_reporter() { analytics_reporter::set_instance(saved_); }
  scoped_reporter(scoped_reporter const&) = delete;
  scoped_reporter& operator=(scoped_reporter const&) = delete;

 private:
  std::shared_ptr<analytics_reporter> saved_;
};

// Settings kept in memory, for tests whose subject is not the settings file.
class memory_settings final : public velmora::save_settings_interface {
 public:
  // Writes nothing and reports success.
  void save(std::error_code& ec) override { ec.clear(); }
  void set_int(char const* name, std::int64_t value) override {
    std::lock_guard lock(mutex_);
    ints_[name] = value;
  }
  void set_str(char const* name, std::string const& value) override {
    std::lock_guard lock(mutex_);
    strs_[name] = value;
  }
  std::int64_t get_int(char const* name, std::int64_t def) override {
    std::lock_guard lock(mutex_);
    // Numbers and strings are kept apart, so a name stored with set_int is still missing for
    // get_str and gives the default there.
    auto it = ints_.find(name);
    return it == ints_.end() ? def : it->second;
  }
  std::string get_str(char const* name, char const* def) override {
    std::lock_guard lock(mutex_);
    auto it = strs_.find(name);
    // def must not be null, because a std::string is built from it when the name is missing.
    return it == strs_.end() ? std::string(def) : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t> ints_;
  std::map<std::string, std::string> strs_;
};

// A UTC clock the test moves by hand.
class manual_clock {
 public:
  explicit manual_clock(boost::posix_time::ptime start) : now_(start) {}
  boost::posix_time::ptime now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(boost::posix_time::time_duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  boost::posix_time::ptime now_;
};

inline boost::posix_time::ptime at(char const* iso_extended) {
  return boost::posix_time::from_iso_extended_string(iso_extended);
}

// The defaults describe an unfinished, unpaused download without traffic. Tests fill this with
// designated initializers, which must follow the order of declaration, so reordering the fields
// breaks them.
struct status_spec {
  bool finished = false;
  bool paused = false;
  lt::torrent_status::state_t state = lt::torrent_status::downloading;
  std::int64_t finished_seconds = 0;
  std::int64_t upload = 0;
  std::int64_t download = 0;
};

// Fields not named here keep the values of a default-constructed torrent_status.
inline lt::torrent_status status(status_spec const& s) {
  lt::torrent_status st;
  st.is_finished = s.finished;
  if (s.paused) st.flags |= lt::torrent_flags::paused;
  st.state = s.state;
  st.finished_duration = std::chrono::seconds(s.finished_seconds);
  st.all_time_upload = s.upload;
  st.all_time_download = s.download;
  return st;
}

}  // namespace velmora::test
