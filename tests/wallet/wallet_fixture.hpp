#pragma once
// A wallet session on an io_context of its own, launching the stand-in
// helper with a script; what the session raised and what the stand-in saw.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "wallet/wallet_session.hpp"

namespace velmora::test {

using nlohmann::json;

// One alert as the tests compare it.
struct seen_alert {
  std::string kind;  // "terminated", "lost", "running", "status"
  std::int32_t exit_code = 0;
  boost::system::error_code error;
  bool failed = false;
  std::string version;
  std::uint16_t webui_port = 0;

  // "terminated(4)", "status(true)", "lost", "running(v)".
  std::string brief() const {
    if (kind == "terminated") return "terminated(" + std::to_string(exit_code) + ")";
    if (kind == "status") return failed ? "status(true)" : "status(false)";
    if (kind == "running") return "running(" + version + ")";
    return kind;
  }
};

// Alerts in the order they came; filled on the network thread.
class alert_record {
 public:
  void add(kvtwallet::alert const& a) {
    seen_alert s;
    if (auto const* t = dynamic_cast<kvtwallet::alert_wallet_terminated const*>(&a)) {
      s.kind = "terminated";
      s.exit_code = t->exit_code;
      s.error = t->error;
    } else if (auto const* l = dynamic_cast<kvtwallet::alert_wallet_connection_lost const*>(&a)) {
      s.kind = "lost";
      s.error = l->error;
    } else if (auto const* r = dynamic_cast<kvtwallet::alert_wallet_running const*>(&a)) {
      s.kind = "running";
      s.version = r->version;
      s.webui_port = r->webui_port;
    } else if (auto const* st = dynamic_cast<kvtwallet::alert_wallet_status_changed const*>(&a)) {
      s.kind = "status";
      s.failed = st->failed;
    }
    std::lock_guard lock(mutex_);
    alerts_.push_back(std::move(s));
  }
  std::vector<seen_alert> all() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }
  std::vector<std::string> briefs(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto const a = all();
    for (std::size_t i = from; i < a.size(); ++i) out.push_back(a[i].brief());
    return out;
  }
  std::size_t count(std::string const& kind) const {
    std::size_t n = 0;
    for (auto const& a : all()) n += a.kind == kind;
    return n;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return alerts_.size();
  }
  bool wait_count(std::string const& kind, std::size_t n) const {
    return wait_until([&] { return count(kind) >= n; }, std::chrono::seconds(20));
  }

 private:
  mutable std::mutex mutex_;  // guards alerts_
  std::vector<seen_alert> alerts_;
};

class wallet_test : public ::testing::Test {
 protected:
  // Short delays: a lost helper is killed after 50 ms, the first relaunch
  // after 10 ms. The exit grace stays generous, so that the exit of a dying
  // helper comes first even on a loaded machine.
  static wallet::session_timing quick() {
    wallet::session_timing t;
    t.kill_delay = std::chrono::milliseconds(50);
    t.relaunch_floor = std::chrono::milliseconds(1);
    t.exit_grace = std::chrono::seconds(2);
    return t;
  }

  wallet_test() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    id_ = std::to_string(::getpid()) + "x" + std::to_string(++counter());
    for (char c : std::string(info->name()))
      if (std::isalnum(static_cast<unsigned char>(c))) id_ += c;
    work_dir_ = dir_.sub("work", true);
  }

  ~wallet_test() override {
    if (io_thread_.joinable()) {
      run_on_io([&] { session_.reset(); });
      guard_.reset();
      ios_.stop();
      io_thread_.join();
    }
    reap_standins();
    ::unsetenv(("VELMORA_WALLET_STANDIN_" + id_).c_str());
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::vector<std::string> extra_args() const { return {"--", "vl_web/1.5.0.6261", "hval/" + id_}; }

  // Sets the stand-in's script, starts the network thread and the session
  // (constructed on this thread, as the front does).
  void start(json const& script, wallet::session_timing timing = quick(),
             std::string helper = VELMORA_WALLET_STANDIN, std::string working_dir = {}) {
    // Before any thread of ours runs: the helper inherits the environment.
    ::setenv(("VELMORA_WALLET_STANDIN_" + id_).c_str(), script.dump().c_str(), 1);
    io_thread_ = std::thread([this] { ios_.run(); });
    session_ = std::make_unique<wallet::session>(
        ios_, std::move(helper), extra_args(), working_dir.empty() ? work_dir_ : working_dir,
        timing,
        std::make_shared<spdlog::logger>("wallet",
                                         std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    run_on_io([&] { session_->alert_receiver = [this](auto const& a) { alerts_.add(a); }; });
  }

  // Runs f on the network thread and waits for it.
  template <class F>
  void run_on_io(F f) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(ios_, [&f, done] {
      f();
      done->set_value();
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  template <class T, class F>
  T on_io(F f) {
    T out{};
    run_on_io([&] { out = f(); });
    return out;
  }

  std::string log_path() const { return work_dir_ + "/standin-" + id_ + ".log"; }

  // The stand-in's log lines, every run.
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      // A line being written is incomplete: it shows up on the next read.
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<json> events(std::string const& event) const {
    std::vector<json> out;
    for (auto& l : log())
      if (l["event"] == event) out.push_back(l);
    return out;
  }
  // Messages the stand-in received, in order ("method" only when `methods`).
  std::vector<json> received() const {
    std::vector<json> out;
    for (auto& l : events("recv")) out.push_back(l["msg"]);
    return out;
  }
  std::vector<std::string> received_methods() const {
    std::vector<std::string> out;
    for (auto const& m : received()) out.push_back(m["method"].get<std::string>());
    return out;
  }
  bool wait_log(std::function<bool()> const& pred) const {
    return wait_until(pred, std::chrono::seconds(20));
  }
  bool wait_runs(std::size_t n) const {
    return wait_log([&] { return events("start").size() >= n; });
  }
  // Waits until the session has connected to run `run` of the stand-in and
  // heard it register (the default answer to "supported_hooks").
  bool wait_registered(std::size_t n) const { return alerts_.wait_count("running", n); }

  // Kills and reaps every stand-in that is still our child.
  void reap_standins() {
    for (auto const& s : events("start")) {
      pid_t const pid = s["pid"].get<pid_t>();
      if (s["ppid"].get<pid_t>() != ::getpid()) continue;
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped, or not ours
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  temp_dir dir_;
  std::string id_;
  std::string work_dir_;
  boost::asio::io_context ios_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      ios_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<wallet::session> session_;
  alert_record alerts_;
};

}  // namespace velmora::test
