#pragma once
// A fake core for the analytics reporter (its own io_context thread, a
// settable client id) and a loopback server that answers every report
// endpoint, with a summary of each request for comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/io_thread.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/reports/report_query.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace velmora::test {

class fake_session final : public analytics_session {
 public:
  fake_session() = default;

  boost::asio::io_context& io_context() override { return io_.context(); }
  std::shared_ptr<net::resolver> resolver() override { return resolver_; }
  std::shared_ptr<spdlog::logger> logger(std::string const&) override { return log.logger(); }
  std::array<std::uint8_t, 16> uid() override { return uid_; }
  std::string client_id() override {
    std::lock_guard lock(mutex_);
    return client_id_;
  }
  int ga_sample_percent() override { return sample_percent.load(); }
  bool send_analytics() override { return sends.load(); }

  void store_client_id(std::string id) {
    std::lock_guard lock(mutex_);
    client_id_ = std::move(id);
  }

  log_capture log{"reports"};
  std::atomic<int> sample_percent{50};
  std::atomic<bool> sends{true};
  std::array<std::uint8_t, 16> uid_{};

 private:
  net::io_thread io_;
  std::shared_ptr<net::resolver> resolver_ = net::resolver::create();
  std::mutex mutex_;  // guards client_id_
  std::string client_id_;
};

// "bench <eventName> h=<h>", "CFU h=<h> iid=<iid>" or "GA cid=<cid> ec=.. ea=.. el=.. ev=..":
// what a report body says, for comparisons.
inline std::string summary(std::string const& body) {
  if (!body.empty() && body.front() == '{') {
    auto j = nlohmann::json::parse(body);
    return "bench " + j.value("eventName", "") + " h=" + j.value("h", "");
  }
  auto q = parse_query(body.starts_with("?") ? body : "?" + body);
  if (body.starts_with("?")) return "CFU h=" + q["h"] + " iid=" + q["iid"];
  return "GA cid=" + q["cid"] + " ec=" + q["ec"] + " ea=" + q["ea"] + " el=" + q["el"] +
         " ev=" + q["ev"];
}

// Every report endpoint on one loopback server, answering 200.
class report_server {
 public:
  report_server() {
    auto ok = [](recorded_request const&) { return http_reply::text(200, ""); };
    for (char const* path : {"/checkupdate.php", "/collect", "/e"}) server.on(path, ok);
  }

  analytics_reporter::options options(std::chrono::milliseconds id_check) const {
    analytics_reporter::options o;
    o.settings.loopback = true;
    o.settings.legacy_cfu_url = server.url("/checkupdate.php");
    o.settings.collect_url = server.url("/collect");
    o.settings.bench_url = server.origin();
    o.settings.ga_tracking_id = "UA-1-1";
    o.id_check_period = id_check;
    return o;
  }

  // Summaries of the requests received, in the order they arrived.
  std::vector<std::string> arrivals() const {
    std::vector<std::string> out;
    for (auto const& r : server.requests()) {
      auto const query = r.target.find('?');
      std::string const body = r.method != "GET"            ? r.body
                               : query == std::string::npos ? ""
                                                            : r.target.substr(query);
      out.push_back(body.empty() ? r.path() : r.path() + " " + summary(body));
    }
    return out;
  }

  // The same sorted, for comparisons that leave the order aside.
  std::vector<std::string> received() const {
    auto out = arrivals();
    std::sort(out.begin(), out.end());
    return out;
  }

  loopback_http_server server;
};

// The summaries of "Reporting payload {}" and "postponing {} report" lines,
// in the order the reporter logged them.
inline std::vector<std::string> logged_reports(log_capture const& log) {
  std::vector<std::string> out;
  for (auto line : log.lines()) {
    if (line.ends_with('\n')) line.pop_back();
    if (line.starts_with("debug Reporting payload ")) out.push_back(summary(line.substr(24)));
    if (line.starts_with("debug postponing "))
      out.push_back("postponed " + line.substr(17, line.find(' ', 17) - 17));
  }
  return out;
}

}  // namespace velmora::test
