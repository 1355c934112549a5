// The shell's session manager against the bare core it drives, in one
// process (this thread stands in for the main loop; alert jobs are run from
// a queue here), each with the same stored torrents and the same loopback
// report service:
//   - start to the opener call (the manager: core built, callbacks, start-up
//     reports, start, launch; the bare core: built, started, launched) with
//     0 and with N stored torrents; goal <= 1.1x;
//   - stop with M torrents needing resume data (the manager's clean-up with
//     its final reports vs destroying the bare core); goal <= 1.1x;
//   - the menus' snapshot of N torrents vs one get_torrent_list; goal <= 1.5x.
//   bench_lifecycle [N, default 10000] [M, default 1000] [rounds, default 5]
//                   [measures: any of "start", "snapshot", "stop"; default all]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "app/platform/platformapi.hpp"
#include "app/session/web_session.hpp"
#include "app/shell/session_manager.hpp"
#include "app/shell/work_queues.hpp"
#include "bench/generated_torrents.hpp"
#include "bench/measure.hpp"
#include "core/base/config.hpp"
#include "core/engine/add_tags.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora;
using namespace velmora::test;
using velmora::bench::ms_since;
using velmora::bench::percentile;
using clk = std::chrono::steady_clock;

namespace {

// The main loop's jobs, run by the benchmark's thread.
class job_queue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  // Runs jobs until pred holds (false after limit).
  bool run_until(std::function<bool()> const& pred, std::chrono::seconds limit) {
    auto const end = clk::now() + limit;
    while (!pred()) {
      if (clk::now() > end) return false;
      run();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// What both variants share: the queue, a pool, the platform object, the
// time the opener was called.
struct rig {
  job_queue main;
  thread_pool pool{2};
  platformapi platform;
  std::atomic<bool> opened{false};
  clk::time_point opened_at;
  std::vector<double> built_ms, started_ms;  // the manager's construction and start
  std::shared_ptr<bool> bare_alive;          // cleared (on this thread) before the bare core goes

  void stop_bare(std::unique_ptr<session_core>& c) {
    if (bare_alive) *bare_alive = false;
    c.reset();
  }

  session_manager::services manager_services() {
    return {
        .downloads = current_config().downloads_folder,
        .log_level = 4,
        .platform = &platform,
        .make_core = make_web_session_core,
        .make_reporter = make_program_reporter,
        .post_main = [this](std::function<void()> fn) { main.post(std::move(fn)); },
        .post_background = [this](std::function<void()> fn) { pool.post(std::move(fn)); },
        .now = [] { return std::chrono::duration<double>(clk::now().time_since_epoch()).count(); },
        .is_app_running_first_time = [] { return false; },
        .align_autostart = [](save_settings_interface&) {}};
  }
  void opener(std::string const&) {
    opened_at = clk::now();
    opened = true;
  }
};

// The manager from its construction to the opener call.
double manager_start(rig& r, std::unique_ptr<session_manager>& out) {
  r.opened = false;
  auto const t0 = clk::now();
  out = std::make_unique<session_manager>(r.manager_services());
  r.built_ms.push_back(ms_since(t0));
  auto const t1 = clk::now();
  out->start([&r](std::string const& url) { r.opener(url); });
  r.started_ms.push_back(ms_since(t1));
  out->launch_ui();
  r.main.run_until([&] { return r.opened.load(); }, std::chrono::seconds(60));
  return std::chrono::duration<double, std::milli>(r.opened_at - t0).count();
}

// The bare core: built, started, launched.
double bare_start(rig& r, std::unique_ptr<session_core>& out) {
  r.opened = false;
  r.platform.set_on_open_url([&r](std::wstring const& url) { r.opener(wide_to_utf8(url)); });
  r.platform.set_on_generate_uuid([] { return random_uuid_hex(); });
  auto const t0 = clk::now();
  out = make_web_session_core(current_config().downloads_folder, &r.platform, 4);
  // Alert jobs run on this thread and find the core while it lives.
  r.bare_alive = std::make_shared<bool>(true);
  out->set_alert_notify([&r, c = out.get(), alive = r.bare_alive] {
    r.main.post([c, alive] {
      if (*alive) c->process_alerts();
    });
  });
  out->start();
  out->launch_web_ui(false, false, "");
  r.main.run_until([&] { return r.opened.load(); }, std::chrono::seconds(60));
  return std::chrono::duration<double, std::milli>(r.opened_at - t0).count();
}

// Stores n torrents (their resume rows) in the current data folder.
bool store_torrents(int n) {
  core_harness h;
  auto& core = h.create();
  for (int i = 0; i < n; ++i) {
    auto const file = velmora::bench::generated_torrent_file(i, 32 * 1024, 'L');
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(file, lt::from_span);
    p.save_path = current_config().downloads_folder;
    p.flags = (p.flags | lt::torrent_flags::paused) & ~lt::torrent_flags::auto_managed;
    p.userdata = make_client_data(tag_normal_add);
    core.engine().async_add_torrent(std::move(p));
  }
  bool const ok = h.pump_until(
      [&] { return core.engine().get_torrents().size() == static_cast<std::size_t>(n); },
      std::chrono::minutes(3));
  h.destroy();  // writes every resume row
  return ok;
}

std::size_t torrents_in(session_core& c) { return real_session(c)->engine().get_torrents().size(); }

struct ratio {
  double ours, base;
};

void print(char const* what, ratio r, double goal) {
  std::printf("%s: shell %.2f ms vs bare core %.2f ms: ratio %.2f (goal <= %.1f)\n", what, r.ours,
              r.base, r.ours / r.base, goal);
}

// Median start-to-opener of each, alternating; each started core is stopped
// (not timed) before the next.
ratio starts(rig& r, int rounds) {
  std::vector<double> shell, bare;
  for (int i = 0; i < rounds; ++i) {
    std::unique_ptr<session_manager> m;
    shell.push_back(manager_start(r, m));
    m->clean_up();
    m.reset();
    std::unique_ptr<session_core> c;
    bare.push_back(bare_start(r, c));
    r.stop_bare(c);
    r.main.run();
  }
  std::printf("  (the manager's construction: median %.2f ms; its start: %.2f ms)\n",
              percentile(r.built_ms, 0.5), percentile(r.started_ms, 0.5));
  r.built_ms.clear();
  r.started_ms.clear();
  return {percentile(shell, 0.5), percentile(bare, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  int const n_many = argc > 1 ? std::atoi(argv[1]) : 10000;
  int const n_stop = argc > 2 ? std::atoi(argv[2]) : 1000;
  int const rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::string const only = argc > 4 ? argv[4] : "start snapshot stop";
  auto wanted = [&](char const* what) { return only.find(what) != std::string::npos; };
  bool ok = true;
  // The maker's services, answered on loopback.
  loopback_http_server services;

  auto sandbox = [&] {
    auto& c = current_config();
    c.log_level = 4;
    c.update_feed_url = services.url("/update/update.json");
    c.legacy_cfu_url = services.url("/checkupdate.php");
    c.collect_url = services.url("/collect");
    c.bench_url = services.origin();
  };

  if (wanted("start")) {
    temp_dir root;
    scoped_config cfg(root);
    sandbox();
    rig r;
    print("start to opener, 0 torrents", starts(r, rounds), 1.1);
  }
  if (wanted("start") || wanted("snapshot")) {
    temp_dir root;
    scoped_config cfg(root);
    sandbox();
    ok &= store_torrents(n_many);
    rig r;
    char what[64];
    std::snprintf(what, sizeof what, "start to opener, %d torrents", n_many);
    if (wanted("start")) print(what, starts(r, std::max(1, rounds / 2)), 1.1);

    // The snapshot once every torrent is loaded.
    std::unique_ptr<session_manager> m;
    (void)manager_start(r, m);
    // Listed once the core's status history has every torrent.
    ok &= r.main.run_until(
        [&] { return m->core()->torrent_list().size() == static_cast<std::size_t>(n_many); },
        std::chrono::seconds(180));
    std::vector<double> snap, list, rows_alone, visit;
    std::size_t rows = 0;
    std::size_t listed = 0;
    // The two go first in turn: the allocator sorts the blocks one measure
    // freed on the next one's first allocations, and so each pays for the
    // other's as often as for its own.
    for (int i = 0; i < rounds * 2; ++i) {
      for (int k = 0; k < 2; ++k) {
        if ((i + k) % 2 == 0) {
          auto const t0 = clk::now();
          auto const j = m->build_torrent_info();
          snap.push_back(ms_since(t0));
          rows = j["downloading"].size() + j["seeding"].size();
        } else {
          auto const t0 = clk::now();
          auto const l = m->core()->torrent_list();
          list.push_back(ms_since(t0));
          listed = l.size();
        }
      }
      // Where the snapshot's time goes: the rows made from a list at hand,
      // and a visit of every torrent.
      auto const l = m->core()->torrent_list();
      auto t0 = clk::now();
      auto const alone = torrent_snapshot(l);
      rows_alone.push_back(ms_since(t0));
      std::size_t seen = 0;
      t0 = clk::now();
      m->core()->visit_torrents([&seen](lt::torrent_status const&) { ++seen; });
      visit.push_back(ms_since(t0));
    }
    m->clean_up();
    std::printf("  (the rows from a list at hand: %.2f ms; a visit of every torrent: %.2f ms)\n",
                percentile(rows_alone, 0.5), percentile(visit, 0.5));
    char what2[96];
    std::snprintf(what2, sizeof what2,
                  "snapshot of %d torrents (%zu rows, %zu listed) vs get_torrent_list", n_many,
                  rows, listed);
    std::printf("%s: %.2f ms vs %.2f ms: ratio %.2f (goal <= 1.5)\n", what2, percentile(snap, 0.5),
                percentile(list, 0.5), percentile(snap, 0.5) / percentile(list, 0.5));
  }
  if (wanted("stop")) {
    // Stop: both with the same n_stop torrents, each changed after its
    // last save so that every one needs resume data.
    std::vector<double> shell, bare;
    for (int i = 0; i < std::max(1, rounds / 2); ++i) {
      for (int variant = 0; variant < 2; ++variant) {
        temp_dir root;
        scoped_config cfg(root);
        sandbox();
        ok &= store_torrents(n_stop);
        rig r;
        std::unique_ptr<session_manager> m;
        std::unique_ptr<session_core> c;
        session_core* core = nullptr;
        if (variant == 0) {
          (void)manager_start(r, m);
          core = m->core();
        } else {
          (void)bare_start(r, c);
          core = c.get();
        }
        ok &=
            r.main.run_until([&] { return torrents_in(*core) == static_cast<std::size_t>(n_stop); },
                             std::chrono::seconds(120));
        for (auto& h : real_session(*core)->engine().get_torrents())
          h.set_flags(lt::torrent_flags::sequential_download);
        r.main.run();
        auto const t0 = clk::now();
        if (variant == 0)
          m->clean_up();
        else
          r.stop_bare(c);
        (variant == 0 ? shell : bare).push_back(ms_since(t0));
      }
    }
    char what[64];
    std::snprintf(what, sizeof what, "stop with %d torrents needing resume data", n_stop);
    print(what, {percentile(shell, 0.5), percentile(bare, 0.5)}, 1.1);
  }
  return ok ? 0 : 1;
}
