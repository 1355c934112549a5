// Cost of analytics_reporter::report_event for its callers: 25 threads
// report at once (the client id is known, so each report is built and its
// request started on the spot; the endpoint is a closed loopback port). The
// floor, measured in the same run by the same threads, builds the same JSON
// body and writes its text under one mutex. Prints p50/p99 of both and the
// p99 ratio. Goal: ratio at most 3.
//   bench_report_event [reports per thread and round, default 400]
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "net/io_thread.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/reports/report_platform.hpp"
#include "tests/support/http_client.hpp"

using clk = std::chrono::steady_clock;

namespace {

constexpr int threads = 25;

class bench_session final : public velmora::analytics_session {
 public:
  boost::asio::io_context& io_context() override { return io_.context(); }
  std::shared_ptr<velmora::net::resolver> resolver() override { return resolver_; }
  std::shared_ptr<spdlog::logger> logger(std::string const&) override { return log_; }
  std::array<std::uint8_t, 16> uid() override { return {}; }
  std::string client_id() override { return "bench-client"; }
  int ga_sample_percent() override { return 50; }
  bool send_analytics() override { return true; }

  std::shared_ptr<spdlog::logger> log_ =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());

 private:
  velmora::net::io_thread io_;
  std::shared_ptr<velmora::net::resolver> resolver_ = velmora::net::resolver::create();
};

nlohmann::json event_body(int t, int i) {
  return {
      {"action", velmora::analytics_version_tag() + ".web_session.bench"}, {"thread", t}, {"i", i}};
}

struct percentiles {
  double p50, p99;  // microseconds
};

// Runs fn(thread, i) `per_thread` times on each of the threads, started
// together; the latency of every call.
template <class F>
percentiles measure(int per_thread, F fn) {
  std::vector<std::vector<double>> times(threads);
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      times[t].reserve(per_thread);
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) {
        auto const t0 = clk::now();
        fn(t, i);
        times[t].push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
      }
    });
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  int const per_thread = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  std::uint16_t const closed = velmora::test::find_free_ports(1);

  bench_session session;
  session.log_->set_level(spdlog::level::off);
  velmora::analytics_reporter::options o;
  o.settings.loopback = true;
  o.settings.bench_url = "http://127.0.0.1:" + std::to_string(closed);
  o.settings.legacy_cfu_url = o.settings.bench_url + "/checkupdate.php";
  o.settings.collect_url = o.settings.bench_url + "/collect";
  auto reporter = std::make_shared<velmora::analytics_reporter>(&session, session.log_, o);

  // The floor: the same body, built and written under one mutex.
  std::mutex floor_mutex;
  std::string sink;
  auto floor_call = [&](int t, int i) {
    std::lock_guard lock(floor_mutex);
    nlohmann::json b = {{"h", "bench-client"},
                        {"cl", "vlweb"},
                        {"osarch", velmora::os_architecture()},
                        {"osv", velmora::macos_product_version()},
                        {"ostype", "macos"},
                        {"v", 44046453},
                        {"rev", 6261},
                        {"cts", 0},
                        {"eventName", "web_mac_bench"}};
    nlohmann::json const event = event_body(t, i);
    for (auto const& [k, v] : event.items()) b[k] = v;
    sink = b.dump();
  };
  auto report_call = [&](int t, int i) {
    reporter->report_event("bench", event_body(t, i), velmora::analytics_event_flags);
  };
  // Alternating rounds, so that the machine's load falls on both alike; the
  // median round of each.
  constexpr int rounds = 5;
  std::vector<percentiles> floors, reports;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(measure(per_thread, floor_call));
    reports.push_back(measure(per_thread, report_call));
  }
  auto median = [](std::vector<percentiles> v) {
    std::sort(v.begin(), v.end(), [](auto const& a, auto const& b) { return a.p99 < b.p99; });
    return v[v.size() / 2];
  };
  auto const floor = median(floors);
  auto const report = median(reports);
  reporter->stop();

  std::printf("report_event, %d threads x %d reports, median of %d alternating rounds\n", threads,
              per_thread, rounds);
  std::printf("  floor (build + dump under one mutex): p50 %8.1f us  p99 %8.1f us\n", floor.p50,
              floor.p99);
  std::printf("  report_event:                          p50 %8.1f us  p99 %8.1f us\n", report.p50,
              report.p99);
  double const ratio = report.p99 / std::max(floor.p99, 0.001);
  std::printf("  p99 ratio to the floor: %.2f (goal <= 3)\n", ratio);
  return 0;
}
