/*
 * Stands in for the engine, its settings and store, the analytics reporter and the task queues, so
 * that a test can read back what the session manager did to them. The test owns a fake_core_state
 * and the manager owns the fake_core built over it, so the record stays readable once the core is
 * gone. Core and settings write text entries into the state's one call_log, which gives them a
 * single order; the reporter writes to whichever log it is handed. Work given to manual_queue or
 * post_to_network waits until the test runs it.
 */
#pragma once
// A core that records what the shell asks of it, a reporter that records
// what is sent, and queues run by hand, for the lifecycle tests.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "app/shell/session_manager.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "core/store/general_store_interface.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::test {

// Calls in order, from any thread.
class call_log {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
  }
  // Returns a copy, so a test can walk or compare it while other threads go on adding.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(std::string const& what) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // The whole text must match, not a prefix: "launch_web_ui 00" does not count an entry
    // "launch_web_ui 00abc".
    for (auto const& c : calls_) n += c == what;
    return n;
  }
  // Position of the first call equal to what; -1 when absent.
  int index(std::string const& what) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < calls_.size(); ++i)
      if (calls_[i] == what) return static_cast<int>(i);
    // An absent entry sorts before each present one, so an order check with index() proves
    // something only when its left side is known to be there.
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class fake_settings final : public save_settings_interface {
 public:
  explicit fake_settings(call_log& log) : log_(log) {}
  // Leaves the error code as the caller passed it.
  void save(std::error_code&) override {}
  void set_int(char const* name, std::int64_t value) override {
    // Logged before the values are locked, so the log's mutex and this one are not held together.
    // The entry reads like "set_int autostart=1".
    log_.add("set_int " + std::string(name) + "=" + std::to_string(value));
    std::lock_guard lock(mutex_);
    ints_[name] = value;
  }
  void set_str(char const*, std::string const&) override {}
  std::int64_t get_int(char const* name, std::int64_t def) override {
    std::lock_guard lock(mutex_);
    auto it = ints_.find(name);
    // A stored 0 comes back as 0; def is used only for a name that was not set.
    return it == ints_.end() ? def : it->second;
  }
  // The result is built from def, so def must not be null.
  std::string get_str(char const*, char const* def) override { return def; }

 private:
  call_log& log_;
  std::mutex mutex_;
  std::map<std::string, std::int64_t> ints_;
};

class fake_store final : public general_store_interface {
 public:
  void put_int(std::string_view path, std::int32_t value) override {
    std::lock_guard lock(mutex_);
    // The path is copied into an owned key, because a string_view may end with the call.
    ints_[std::string(path)] = value;
  }
  void put_string(std::string_view path, std::string_view value) override {
    std::lock_guard lock(mutex_);
    strings_[std::string(path)] = std::string(value);
  }
  std::int32_t get_int(std::string_view path, std::int32_t def) override {
    std::lock_guard lock(mutex_);
    auto it = ints_.find(std::string(path));
    return it == ints_.end() ? def : it->second;
  }
  std::string get_string(std::string_view path, std::string_view def) override {
    std::lock_guard lock(mutex_);
    auto it = strings_.find(std::string(path));
    return it == strings_.end() ? std::string(def) : it->second;
  }
  // Blobs are not kept: put_blob drops the value, so a read after a write still gives def.
  std::string get_blob(std::string_view, std::string_view def) override { return std::string(def); }
  void put_blob(std::string_view, std::string_view) override {}
  // Lets a test see whether a key exists at all, which get_string hides behind its default.
  std::map<std::string, std::string> strings() {
    std::lock_guard lock(mutex_);
    return strings_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::int32_t> ints_;
  std::map<std::string, std::string> strings_;
};

// What the fake core knows; outlives the core (the test keeps it).
struct fake_core_state {
  // Declared ahead of settings, which holds a reference to it; members are built in this order and
  // destroyed in reverse.
  call_log calls;
  fake_settings settings{calls};
  fake_store store;
  log_capture log{"vlweb"};
  std::mutex mutex;  // guards list and alert_notify
  std::vector<lt::torrent_status> list;
  // Stays set after the core is destroyed, so a test can still fire a late signal.
  std::function<void()> alert_notify;
  std::atomic<bool> server_running{true};
  std::atomic<bool> destroyed{false};
  std::atomic<int> alerts_processed{0};
  // Set while a background user is inside the core (race checks).
  std::atomic<int> inside{0};
  // Nothing here resets it: one late entry marks the whole run.
  std::atomic<bool> used_after_destroy{false};
};

class fake_core final : public session_core {
 public:
  explicit fake_core(fake_core_state& s) : s_(s) { s_.calls.add("core built"); }
  // Reads inside before it sets destroyed. A count above zero means that some thread is still
  // within torrent_list or on_update_row while the core goes away.
  ~fake_core() override {
    s_.calls.add("core destroyed");
    if (s_.inside.load() != 0) s_.used_after_destroy = true;
    s_.destroyed = true;
  }
  bool start() override {
    s_.calls.add("start");
    return true;
  }
  bool is_server_running() override { return s_.server_running.load(); }
  void process_alerts() override {
    // Looks at destroyed only; unlike torrent_list, this call is not counted in inside.
    check();
    ++s_.alerts_processed;
  }
  void set_alert_notify(std::function<void()> fn) override {
    std::lock_guard lock(s_.mutex);
    s_.alert_notify = std::move(fn);
  }
  std::vector<lt::torrent_status> torrent_list() override {
    // Made before the lock, so a caller that waits for the mutex already counts as inside, and it
    // is counted out only after the mutex is free.
    enter e(s_);
    std::lock_guard lock(s_.mutex);
    return s_.list;
  }
  void launch_web_ui(bool a, bool b, std::string const& media) override {
    // Flags true and false with media "abc" give "launch_web_ui 10abc"; two false flags and no
    // media give "launch_web_ui 00".
    s_.calls.add(std::string("launch_web_ui ") + (a ? "1" : "0") + (b ? "1" : "0") + media);
  }
  bool is_ui_running() override { return false; }
  void add_torrent_url(std::string const& text) override { s_.calls.add("add " + text); }
  void launch_wallet() override { s_.calls.add("launch_wallet"); }
  void stop_wallet() override { s_.calls.add("stop_wallet"); }
  void report_session_stats() override { s_.calls.add("session stats"); }
  void on_update_row(std::string const& name, std::string const& version) override {
    enter e(s_);
    s_.calls.add("update row " + name + " " + version);
  }
  std::pair<std::string, std::string> get_local_api_user(std::string const& name) override {
    return {name, "pw"};
  }
  void post_to_network(std::function<void()> fn) override {
    std::lock_guard lock(network_mutex_);
    network_.push_back(std::move(fn));
  }
  void tick() override {}
  std::shared_ptr<spdlog::logger> get_logger(std::string const& name) override {
    // Only this name reaches the captured log; lines for other names go to a null sink and vanish.
    if (name == "vlweb") return s_.log.logger();
    return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  save_settings_interface& settings() override { return s_.settings; }
  general_store_interface& store() override { return s_.store; }
  analytics_session& analytics() override {
    // Throws because there is no object to return a reference to.
    throw std::logic_error("no analytics in the fake core");
  }

  // The jobs posted to the "network thread", taken out to run by hand.
  std::deque<std::function<void()>> take_network_jobs() {
    std::lock_guard lock(network_mutex_);
    // Empties the queue under the lock and hands the jobs over, so they run with the lock free and
    // may post again.
    return std::exchange(network_, {});
  }

 private:
  // Counts one caller in for the life of a scope; the destructor counts it out on an early return
  // or an exception too.
  struct enter {
    explicit enter(fake_core_state& state) : s(state) {
      if (s.destroyed) s.used_after_destroy = true;
      ++s.inside;
    }
    ~enter() { --s.inside; }
    fake_core_state& s;
  };
  void check() {
    if (s_.destroyed) s_.used_after_destroy = true;
  }

  fake_core_state& s_;
  std::mutex network_mutex_;
  std::deque<std::function<void()>> network_;
};

class recording_reporter final : public shell_reporter {
 public:
  explicit recording_reporter(call_log& log) : log_(log) {}
  void report_event(std::string const& name, nlohmann::json const& body) override {
    // dump() writes compact JSON with object keys sorted, so expected texts in tests must list
    // keys alphabetically.
    log_.add("event " + name + " " + body.dump());
  }
  void report_ga_event(int kind, std::string const& category, std::string const& action,
                       std::string const& label, int value) override {
    log_.add("ga " + std::to_string(kind) + " " + category + " " + action + " " + label + " " +
             std::to_string(value));
  }
  void report_cfu() override { log_.add("cfu"); }
  void flush() override { log_.add("flush"); }
  void stop() override { log_.add("stop"); }

 private:
  call_log& log_;
};

// Jobs queued by the manager, run when the test says.
class manual_queue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
  }
  // Runs what is queued now (and what those jobs queue), at most limit jobs.
  std::size_t run(std::size_t limit = 1000) {
    std::size_t n = 0;
    while (n < limit) {
      // The job is moved out and the lock released before it runs, so it may post to this same
      // queue without a deadlock. The limit stops jobs that keep queueing new ones.
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++n;
    }
    return n;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace velmora::test
