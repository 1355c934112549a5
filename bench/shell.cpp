// The desktop shell, each against a baseline measured in the same run:
// - hand-over: a later launch that hands a magnet link to the running
//   instance, from exec to exit, against the same program (same libraries)
//   exiting at once. Goal: at most 2x.
// - main loop: the delay from post() on another thread to the job running,
//   p99, while 100 notifications go to a notification server (a fake one on
//   a private session bus) against an idle loop. Goal: at most 2x.
//   bench_shell [launches, default 40] [posts per phase, default 2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <semaphore>
#include <thread>
#include <vector>

#include "app/shell/glib_main_loop.hpp"
#include "app/shell/notification_handler.hpp"
#include "bench/measure.hpp"
#include "tests/support/fake_notification_server.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::test;
using velmora::bench::percentile;
using clk = std::chrono::steady_clock;

namespace {

double launch_ms(std::map<std::string, std::string> const& env,
                 std::vector<std::string> const& argv, temp_dir const& dir) {
  auto const t0 = clk::now();
  probe_process p(argv, dir.path(), env);
  auto const code = p.wait_exit(std::chrono::seconds(60));
  if (code != 0) {
    std::fprintf(stderr, "launch failed (%d): %s\n", code.value_or(-1), p.stderr_text().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

// Post delays (ms) of n posts from another thread, one after the other, while
// the loop runs here.
std::vector<double> post_delays(
    glib_main_loop& loop, int n, std::function<bool()> const& more = [] { return false; }) {
  std::vector<double> delays;
  delays.reserve(static_cast<std::size_t>(n));
  std::atomic<bool> done{false};
  std::thread poster([&] {
    for (int i = 0; i < n || more(); ++i) {
      auto const t0 = clk::now();
      std::binary_semaphore ran(0);
      loop.post([&, t0] {
        delays.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        ran.release();
      });
      ran.acquire();
    }
    done = true;
  });
  loop.run_until([&] { return done.load(); }, std::chrono::minutes(5));
  poster.join();
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  int const n_launch = argc > 1 ? std::atoi(argv[1]) : 40;
  int const n_posts = argc > 2 ? std::atoi(argv[2]) : 2000;

  // Hand-over.
  temp_dir dir;
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir.sub("run", true)},
                                            {"VELMORA_LOOPBACK", "1"}};
  std::filesystem::permissions(dir.sub("run"), std::filesystem::perms::owner_all);
  probe_process primary({VELMORA_SHELL_PROBE}, dir.path(), env);
  if (!primary.wait_line("primary")) {
    std::fprintf(stderr, "no primary: %s\n", primary.stderr_text().c_str());
    return 1;
  }
  auto at_once_env = env;
  at_once_env["VELMORA_PROBE_EXIT_AT_ONCE"] = "1";
  // Alternating, so that the machine's load falls on both alike.
  std::vector<double> base, hand;
  for (int i = 0; i < n_launch; ++i) {
    base.push_back(launch_ms(at_once_env, {VELMORA_SHELL_PROBE}, dir));
    hand.push_back(launch_ms(env, {VELMORA_SHELL_PROBE, "magnet:?xt=urn:btih:00"}, dir));
  }
  double const b50 = percentile(base, 0.5), h50 = percentile(hand, 0.5);
  std::printf(
      "hand-over exec-to-exit: median %.2f ms vs exiting at once %.2f ms: ratio %.2f (goal <= 2)\n",
      h50, b50, h50 / b50);

  // Post delay while notifications are shown.
  glib_main_loop loop;
  auto const idle = post_delays(loop, n_posts);
  fake_notification_server server(true);
  notification_handler notes(nullptr, std::chrono::milliseconds(0));
  std::atomic<bool> stop{false};
  std::atomic<bool> notifier_done{false};
  std::thread notifier([&] {
    for (int i = 0; i < 100 && !stop.load(); ++i) {
      notes.post("Torrent " + std::to_string(i), "finished", "", "");
      auto const t0 = clk::now();
      while (server.notify_count() < static_cast<std::size_t>(i + 1) && !stop.load() &&
             clk::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    notifier_done = true;
  });
  auto const busy = post_delays(loop, n_posts, [&] { return !notifier_done.load(); });
  std::size_t const shown = server.notify_count();
  stop = true;
  notifier.join();
  double const i99 = percentile(idle, 0.99), b99 = percentile(busy, 0.99);
  std::printf(
      "post p99: %.3f ms during %zu notifications vs %.3f ms idle: ratio %.2f (goal <= 2)\n", b99,
      shown, i99, b99 / i99);
  return 0;
}
