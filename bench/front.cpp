// The desktop front on Xvfb with a fake StatusNotifier host, each against a
// baseline measured in the same run:
// - menu refresh: a refresh of the tray menu with 1,000 torrent rows whose
//   speeds all changed (dock rows built and shortened to 216 points with the
//   menu's font, the model, the GtkMenu updated and exported over dbusmenu)
//   against building the dock rows and the model alone. Goal: at most 3x.
//   Then a fixed number of refreshes with nothing changed, as a host polling
//   an idle client: LayoutUpdated signals seen (goal: 0).
// - alert jobs: p99 delay of a job posted every 10 ms from another thread,
//   with the quit confirmation open against without it. Goal: at most 2x.
//   bench_front [refreshes, default 30] [idle refreshes, default 40: a minute of snapshots]
//   [probes, default 300]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "app/front/front_strings.hpp"
#include "app/front/gtk_alerts.hpp"
#include "app/front/gtk_status_menu.hpp"
#include "app/front/status_menu_model.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "bench/measure.hpp"
#include "tests/front/fake_tray_host.hpp"
#include "tests/front/front_display.hpp"
#include "tests/front/front_widgets.hpp"
#include "tests/support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::test;
using velmora::bench::ms_since;
using velmora::bench::percentile;
using clk = std::chrono::steady_clock;

namespace {

// The dock rows of 1,000 torrents, names shortened around "…" to 216 points
// as the delegate does; round changes every speed.
dock_menu dock_rows(front::gtk_status_menu const& menu, int round) {
  dock_menu rows;
  rows.reserve(1001);
  rows.push_back({"Downloading:", false, 0});
  for (int i = 0; i < 1000; ++i) {
    std::u32string name = U"Some.Linux.Distribution.Image.Release.Candidate_" +
                          std::u32string(1, U'a' + i % 26) + U"_build_" +
                          std::u32string(1, U'0' + i % 10);
    auto to_utf8 = [](std::u32string const& s) {
      std::string out;
      for (char32_t c : s) {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {  // only "…" here
          out += "\xE2\x80\xA6";
        }
      }
      return out;
    };
    for (int step = 0; step < 64 && name.size() >= 2 && menu.text_width(to_utf8(name)) > 216.0;
         ++step) {
      std::size_t const h = name.size() / 2 - 1;
      name = name.substr(0, h) + U"…" + name.substr(name.size() - h);
    }
    rows.push_back(
        {to_utf8(name) + " |↓| " + std::to_string(round * 7 + i) + " KB/s", true, 1001 + i});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  int const n_refresh = argc > 1 ? std::atoi(argv[1]) : 30;
  int const n_idle = argc > 2 ? std::atoi(argv[2]) : 40;  // one minute of 1.5 s snapshots
  int const n_probes = argc > 3 ? std::atoi(argv[3]) : 300;

  front_display();
  glib_main_loop loop;
  temp_dir dir;
  fake_tray_host host;
  defaults_store defaults(dir.path() / "defaults.json");
  std::filesystem::path const resources = std::filesystem::path(VELMORA_SOURCE_DIR) / "resources";
  front::gtk_status_menu menu({resources, "com.velmora.bench", "Velmora"}, defaults);
  int round = 0;
  menu.set_dock_menu_source([&] { return dock_rows(menu, round); });
  menu.setup_status_menu([](int) {});
  if (!loop.run_until([&] { return !host.registered().empty(); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the indicator never registered\n");
    return 1;
  }
  menu.contents_changed();  // the first rows go in
  loop.run_for(std::chrono::milliseconds(0));

  // Alternating, so that the machine's load falls on both alike.
  std::vector<double> model_ms, refresh_ms;
  std::vector<front::menu_entry> const fixed = menu.model();
  for (int i = 0; i < n_refresh; ++i) {
    ++round;
    auto t0 = clk::now();
    auto rows = dock_rows(menu, round);
    auto model = front::menu_for_opening(fixed, 5, {std::move(rows), false, false});
    model_ms.push_back(ms_since(t0));
    t0 = clk::now();
    menu.contents_changed();
    // What the change queued for the bus goes out within the measure.
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
    refresh_ms.push_back(ms_since(t0));
  }
  double const m50 = percentile(model_ms, 0.5), r50 = percentile(refresh_ms, 0.5);
  std::printf(
      "menu refresh, 1000 rows: median %.2f ms vs building the model alone %.2f ms: ratio %.2f "
      "(goal <= 3)\n",
      r50, m50, r50 / m50);

  // Idle: the same inputs again and again.
  auto const before_layout = call_pumping(loop, [&] { return host.layout(); });
  std::size_t const signals_before = host.layout_updates().size();
  std::size_t const changes_before = menu.menu_changes();
  for (int i = 0; i < n_idle; ++i) {
    menu.contents_changed();
    while (g_main_context_iteration(loop.context(), FALSE)) {
    }
  }
  auto const after_layout = call_pumping(loop, [&] { return host.layout(); });
  std::printf(
      "idle refreshes: %d, LayoutUpdated signals %zu, GtkMenu changes %zu, revision %u -> %u (goal "
      "0 changes)\n",
      n_idle, host.layout_updates().size() - signals_before, menu.menu_changes() - changes_before,
      before_layout && *before_layout ? (*before_layout)->revision : 0u,
      after_layout && *after_layout ? (*after_layout)->revision : 0u);

  // Alert jobs: a probe every 10 ms.
  auto probe = [&](std::vector<double>& delays, std::function<void()> then) {
    return std::thread([&delays, &loop, n_probes, then = std::move(then)] {
      for (int i = 0; i < n_probes; ++i) {
        auto const t0 = clk::now();
        std::binary_semaphore ran(0);
        loop.post([&] {
          delays.push_back(ms_since(t0));
          ran.release();
        });
        ran.acquire();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      then();
    });
  };
  std::vector<double> closed, open;
  {
    std::atomic<bool> done{false};
    auto t = probe(closed, [&] { done = true; });
    loop.run_until([&] { return done.load(); }, std::chrono::minutes(5));
    t.join();
  }
  front::front_strings strings(resources, "en");
  front::gtk_alerts alerts(strings, "Velmora");
  std::thread prober;
  next_dialog shown([&](GtkWidget* dialog) {
    prober =
        probe(open, [&loop, dialog] { loop.post([dialog] { send_key(dialog, GDK_KEY_Escape); }); });
  });
  bool const quit = alerts.show_quit_confirmation();
  if (prober.joinable()) prober.join();
  double const c99 = percentile(closed, 0.99), o99 = percentile(open, 0.99);
  std::printf(
      "alert-job p99: %.3f ms with the quit confirmation open (%zu probes, answered %s) vs %.3f ms "
      "closed: ratio %.2f (goal <= 2)\n",
      o99, open.size(), quit ? "Quit" : "Cancel", c99, o99 / c99);
  return 0;
}
