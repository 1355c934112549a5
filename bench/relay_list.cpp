// The torrent list of a real core with 1,000 torrents (added paused from
// generated torrents), asked by a logged-in remote browser through the fake
// relay's channel ("list=1", answer encrypted and in hex), against the same
// list from the core's local server, alternately in the same run. Times are
// the request's round trip (the browser's decryption is not counted). Then
// the lateness of a 10 ms timer on the engine's io_context (the network
// thread, which also seals the relayed answers): idle, while relayed lists
// run back to back, and while local lists do. Prints p50/p99 and the ratios.
// Goal: timer p99 during relayed lists at most 2x the idle p99.
//   bench_relay_list [list rounds, default 200] [timer ticks per phase, default 500]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include "bench/generated_torrents.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/remote_browser.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora::test;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

constexpr int torrent_count = 1000;

struct percentiles {
  double p50 = 0, p99 = 0, max = 0;  // ms
};

percentiles of(std::vector<double> v) {
  percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  p.max = v.back();
  return p;
}

// A 10 ms timer re-armed from its own handler on the engine's io_context,
// as the engine's own timers are; records how late each expiry ran.
class lateness_probe : public std::enable_shared_from_this<lateness_probe> {
 public:
  lateness_probe(boost::asio::io_context& ios, std::size_t ticks) : timer_(ios), ticks_(ticks) {
    late_ms_.reserve(ticks);
  }
  std::future<std::vector<double>> start() {
    auto f = done_.get_future();
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->arm(); });
    return f;
  }

 private:
  void arm() {
    timer_.expires_after(10ms);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
      if (ec) return;
      self->late_ms_.push_back(
          std::chrono::duration<double, std::milli>(clk::now() - self->timer_.expiry()).count());
      if (self->late_ms_.size() < self->ticks_)
        self->arm();
      else
        self->done_.set_value(std::move(self->late_ms_));
    });
  }

  boost::asio::steady_timer timer_;
  std::size_t ticks_;
  std::vector<double> late_ms_;  // network thread only
  std::promise<std::vector<double>> done_;
};

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::size_t const ticks =
      argc > 2 ? static_cast<std::size_t>(std::max(50, std::atoi(argv[2]))) : 500;
  temp_dir root;
  scoped_config scoped(root);
  fake_relay relay({"127.0.0.2"});
  scoped.get().relay_host = "relay.bench";
  scoped.get().relay_port = relay.port();
  write_core_test_accounts();
  core_harness h;
  velmora::web_session& core = h.create();
  if (!core.is_server_running()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  core.get_resolver()->set_override("relay.bench", {boost::asio::ip::make_address("127.0.0.2")});
  core_api api(core);

  // The main loop is pumped on this thread; the clients run on another.
  auto const on_client = [&](std::function<bool()> const& fn) {
    bool ok = false;
    h.pump_while([&] { ok = fn(); }, 60min);
    return ok;
  };

  if (api.get("action=setsetting&s=webui.vlconnect_password&v=benchpw").status() != 200 ||
      api.get("action=setsetting&s=webui.vlconnect_username&v=bench").status() != 200 ||
      !relay.wait_for_channel(1)) {
    std::fprintf(stderr, "the core did not attach to the relay\n");
    return 1;
  }

  std::string const save_path = velmora::downloads_folder_path();
  for (int i = 0; i < torrent_count; ++i) {
    lt::add_torrent_params p;
    auto const file = velmora::bench::generated_torrent_file(i, 700LL * 1024 * 1024 + i, 1);
    p.ti = std::make_shared<lt::torrent_info>(file, lt::from_span);
    p.save_path = save_path;
    p.flags = lt::torrent_flags::paused;
    core.engine().async_add_torrent(std::move(p));
  }
  // The list holds every torrent once the core has seen them all.
  auto const local_rows = [&] {
    auto const r = api.get("list=1&cid=0");
    if (r.status() != 200) return std::size_t{0};
    auto const j = nlohmann::json::parse(r.body(), nullptr, false);
    return j.is_object() && j.contains("torrents") ? j["torrents"].size() : std::size_t{0};
  };
  if (!h.pump_until([&] { return core.engine().get_torrents().size() == torrent_count; }, 5min) ||
      !on_client([&] {
        for (int i = 0; i < 600; ++i) {
          if (local_rows() == torrent_count) return true;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      })) {
    std::fprintf(stderr, "the list did not reach %d torrents\n", torrent_count);
    return 1;
  }

  // The remote browser; only the channel's round trip is timed.
  std::chrono::nanoseconds last_trip{0};
  remote_browser browser([&](std::string request) {
    auto const t0 = clk::now();
    auto a = relay.exchange(std::move(request), 60s);
    last_trip = clk::now() - t0;
    return a;
  });
  std::size_t relayed_rows = 0, relayed_bytes = 0, local_bytes = 0;
  bool const logged_in = on_client([&] {
    if (!browser.login("bench", "benchpw") || browser.token().empty()) return false;
    auto const r = browser.api("list=1&cid=0");
    if (!r || r->status != 200) return false;
    auto const j = nlohmann::json::parse(r->body, nullptr, false);
    relayed_rows = j.is_object() && j.contains("torrents") ? j["torrents"].size() : 0;
    relayed_bytes = r->raw.body.size();
    local_bytes = api.get("list=1&cid=0").body().size();
    return true;
  });
  if (!logged_in || relayed_rows != torrent_count) {
    std::fprintf(stderr, "the remote browser did not log in or list (%zu rows)\n", relayed_rows);
    return 1;
  }

  // Round trips, relayed and local alternately.
  std::vector<double> relayed_ms, local_ms;
  int failed = 0;
  on_client([&] {
    for (int i = 0; i < rounds; ++i) {
      auto const r = browser.api("list=1&cid=0");
      if (!r || r->status != 200) ++failed;
      relayed_ms.push_back(std::chrono::duration<double, std::milli>(last_trip).count());
      auto const t0 = clk::now();
      if (api.get("list=1&cid=0").status() != 200) ++failed;
      local_ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    }
    return true;
  });
  auto const relayed = of(relayed_ms);
  auto const local = of(local_ms);
  std::printf("list=1 of %d torrents, %d rounds each, alternately\n", torrent_count, rounds);
  std::printf("  local server:     p50 %8.2f ms  p99 %8.2f ms  (%zu bytes)\n", local.p50, local.p99,
              local_bytes);
  std::printf("  relayed channel:  p50 %8.2f ms  p99 %8.2f ms  (%zu hex digits)\n", relayed.p50,
              relayed.p99, relayed_bytes);
  std::printf("  ratio relayed/local: p50 %.2f  p99 %.2f\n", relayed.p50 / local.p50,
              relayed.p99 / local.p99);
  if (failed) std::printf("  %d calls failed\n", failed);

  // Timer lateness: idle, then with lists back to back from one client.
  auto const timer_phase = [&](std::function<void()> const& one_list) {
    auto probe = std::make_shared<lateness_probe>(core.get_io_context(), ticks);
    auto result = probe->start();
    std::atomic<bool> stop{false};
    std::atomic<int> lists{0};
    std::thread client;
    if (one_list)
      client = std::thread([&] {
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
          one_list();
          ++lists;
        }
      });
    bool const ready =
        h.pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 10min);
    stop = true;
    if (client.joinable()) client.join();
    if (!ready) {
      std::fprintf(stderr, "the timer did not finish\n");
      std::exit(1);
    }
    return std::pair{of(result.get()), lists.load()};
  };
  auto const [idle, none] = timer_phase(nullptr);
  auto const [during_relayed, relayed_lists] = timer_phase([&] { browser.api("list=1&cid=0"); });
  auto const [during_local, local_lists] = timer_phase([&] { api.get("list=1&cid=0"); });
  (void)none;
  std::printf("10 ms timer on the engine's io_context, %zu ticks each: lateness\n", ticks);
  std::printf("  idle:                   p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms\n", idle.p50,
              idle.p99, idle.max);
  std::printf("  relayed lists (%5d):  p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  p99/idle %.2f\n",
              relayed_lists, during_relayed.p50, during_relayed.p99, during_relayed.max,
              during_relayed.p99 / idle.p99);
  std::printf("  local lists (%5d):    p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  p99/idle %.2f\n",
              local_lists, during_local.p50, during_local.p99, during_local.max,
              during_local.p99 / idle.p99);
  std::printf("goal (relayed p99 <= 2x idle p99): %s\n",
              during_relayed.p99 <= 2 * idle.p99 ? "met" : "MISSED");
  h.destroy();
  relay.stop();
  return failed == 0 ? 0 : 1;
}
