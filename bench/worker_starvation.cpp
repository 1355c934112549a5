// The torrent list's latency while hostile loads try to take every worker of
// the real core's server (web_session, 25 workers), each load measured beside
// the idle list in the same run:
//   - 30 unauthenticated "POST /gui/?action=ping" whose 100,000-byte bodies
//     come at one byte a second;
//   - 40 "/download" of a torrent nobody seeds (each waits for pieces);
//   - 50 and 100 clients downloading one complete file over and over.
// Clients that the server closes or refuses come back (after 100 ms), so
// the load stays at its size. Prints list p50/p99 in ms, their ratio to the
// idle list, and what the server did with the load. Goal: p99 under 1 s
// under every load.
//   bench_worker_starvation [list requests per load, default 200]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/paths/paths.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

using namespace velmora::test;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

struct latency {
  double p50 = 0, p99 = 0, max = 0;  // ms
  int failed = 0;
};

// A fixed number of clients, each running `one` again and again until the
// load ends; `one` returns when its connection is over.
class load {
 public:
  load(int clients, std::function<void(std::atomic<bool> const&)> one) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, one] {
        for (int round = 0; round < 1000000 && !stop_.load(); ++round) {
          one(stop_);
          if (!stop_.load()) std::this_thread::sleep_for(100ms);
        }
      });
  }
  ~load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Reads what the server sends until it closes or the load ends; when drip
// is set it sends one byte of body a second meanwhile. The bytes received;
// busy tells whether the reply was a 503.
std::uint64_t hold(raw_connection& c, std::atomic<bool> const& stop, bool drip, bool& busy) {
  std::uint64_t got = 0;
  std::string head;
  std::vector<char> buf(1 << 16);
  auto next_drip = clk::now() + 1s;
  for (int i = 0; i < 10000000 && !stop.load(); ++i) {
    pollfd p{c.fd(), POLLIN, 0};
    int const r = ::poll(&p, 1, 50);
    if (r > 0) {
      ssize_t const n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (head.size() < 12) head.append(buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::uint64_t>(n);
    }
    if (drip && clk::now() >= next_drip) {
      if (!c.send_all("x")) break;
      next_drip += 1s;
    }
  }
  busy = head.rfind("HTTP/1.1 503", 0) == 0;
  return got;
}

latency measure_list(core_api& api, int count) {
  std::vector<double> ms;
  latency l;
  for (int i = 0; i < count; ++i) {
    auto const t0 = clk::now();
    auto const r = api.get("list=1&cid=0");
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    if (r.status() != 200) ++l.failed;
    std::this_thread::sleep_for(20ms);  // the web UI polls; this is not a flood
  }
  std::sort(ms.begin(), ms.end());
  l.p50 = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max = ms.back();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  temp_dir root;
  scoped_config scoped(root);
  write_core_test_accounts();
  core_harness h;
  velmora::web_session& core = h.create();
  if (!core.is_server_running()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  core_api api(core);
  std::uint16_t const port = api.port();

  // One complete 64 MiB file, and a torrent whose data nobody has.
  temp_dir content;
  torrent_spec big;
  big.name = "complete.bin";
  big.files = {{"", 64LL * 1024 * 1024}};
  big.piece_size = 1024 * 1024;
  made_torrent const complete = make_torrent(content.path() / "complete", big);
  made_torrent const missing = make_torrent(content.path() / "missing");
  temp_dir empty;
  auto& ses = core.engine();
  auto p = complete.params();
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::torrent_handle const ch = ses.add_torrent(std::move(p));
  auto q = missing.params_in(empty.path().string());
  q.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  ses.add_torrent(std::move(q));
  if (!h.pump_until([&] { return ch.status({}).is_seeding; }, 120s)) {
    std::fprintf(stderr, "the complete torrent did not reach seeding\n");
    return 1;
  }

  std::string const admin = core_api::admin();
  auto const download_of = [&](made_torrent const& t) {
    return "GET /download?ih=" + t.key_hex() + "&file=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + admin +
           "\r\n";
  };
  std::atomic<std::uint64_t> replies{0}, refused{0}, bytes{0};
  auto const client = [&](std::string request, bool drip) {
    return [&, request, drip](std::atomic<bool> const& stop) {
      raw_connection c(port);
      if (!c.connected() || !c.send_all(request)) return;
      bool busy = false;
      std::uint64_t const n = hold(c, stop, drip, busy);
      ++replies;
      if (busy) ++refused;
      bytes += n;
    };
  };

  struct row {
    char const* name;
    int clients;
    std::string request;
    bool drip;
  };
  std::vector<row> const rows = {
      {"drip bodies, no credentials", 30,
       "POST /gui/?action=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",
       true},
      {"/download, nobody seeds", 40, download_of(missing), false},
      {"/download, complete file", 50, download_of(complete), false},
      {"/download, complete file", 100, download_of(complete), false},
  };

  auto const measure_while = [&](std::function<latency()> const& fn) {
    latency result;
    h.pump_while([&] { result = fn(); }, 30min);
    return result;
  };

  latency const idle = measure_while([&] { return measure_list(api, rounds); });
  std::printf("worker starvation: list latency under load (%d list requests each, 25 workers)\n",
              rounds);
  std::printf("%-30s %7s %8s %8s %8s %8s %8s %7s %7s %9s\n", "load", "clients", "p50 ms", "p99 ms",
              "max ms", "p50/idle", "p99/idle", "replies", "503s", "MiB sent");
  std::printf("%-30s %7d %8.2f %8.2f %8.2f %8.2f %8.2f %7s %7s %9s\n", "idle", 0, idle.p50,
              idle.p99, idle.max, 1.0, 1.0, "-", "-", "-");
  bool ok = idle.failed == 0;
  for (auto const& r : rows) {
    replies = 0;
    refused = 0;
    bytes = 0;
    latency l;
    {
      load const running(r.clients, client(r.request, r.drip));
      h.pump_until([] { return false; }, 2s);  // let the load take hold
      l = measure_while([&] { return measure_list(api, rounds); });
    }
    std::printf("%-30s %7d %8.2f %8.2f %8.2f %8.2f %8.2f %7llu %7llu %9.1f\n", r.name, r.clients,
                l.p50, l.p99, l.max, l.p50 / idle.p50, l.p99 / idle.p99,
                static_cast<unsigned long long>(replies.load()),
                static_cast<unsigned long long>(refused.load()),
                static_cast<double>(bytes.load()) / (1 << 20));
    if (l.failed) std::printf("  %d list requests failed\n", l.failed);
    ok = ok && l.failed == 0 && l.p99 < 1000.0;
  }
  std::printf("goal (p99 < 1000 ms under every load): %s\n", ok ? "met" : "NOT met");
  return 0;
}
