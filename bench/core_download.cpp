// Download of one large torrent from a loopback seeder: the full core
// (every alert category, all observers on the main loop) against a plain
// libtorrent session with the same settings popping its alerts. Prints the
// throughput ratio core/plain (goal >= 0.95), CPU time, alert rates and
// dropped alerts.
//   bench_core_download [size in MiB, default 1024]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/engine_adapter.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

using namespace velmora::test;
using clk = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct result {
  double seconds = 0, cpu = 0;
  std::uint64_t alerts = 0, dropped = 0;
  bool ok = false;
};

lt::settings_pack core_like_settings() {
  lt::settings_pack p;
  p.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("VQ", 1, 5, 0, 31));
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  p.set_int(lt::settings_pack::alert_queue_size, 100000);
  velmora::engine::apply_loopback(p);
  return p;
}

result run_plain(made_torrent const& t, seeder& s, std::string const& dir) {
  lt::session ses{lt::session_params(core_like_settings())};
  result r;
  double const cpu0 = cpu_seconds();
  auto const t0 = clk::now();
  auto h = ses.add_torrent(t.params_in(dir));
  s.connect(h);
  auto const deadline = t0 + std::chrono::minutes(10);
  std::vector<lt::alert*> alerts;
  while (clk::now() < deadline) {
    ses.wait_for_alert(std::chrono::milliseconds(100));
    ses.pop_alerts(&alerts);
    r.alerts += alerts.size();
    for (auto* a : alerts)
      if (auto* d = lt::alert_cast<lt::alerts_dropped_alert>(a)) r.dropped += d->dropped_alerts.count();
    if (h.status().is_seeding) {
      r.ok = true;
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  return r;
}

result run_core(made_torrent const& t, seeder& s, core_harness& h) {
  auto& core = h.create();
  result r;
  double const cpu0 = cpu_seconds();
  auto const t0 = clk::now();
  auto p = t.params_in(velmora::downloads_folder_path());
  p.userdata = velmora::make_client_data(velmora::tag_normal_add);
  auto th = core.engine().add_torrent(std::move(p));
  s.connect(th);
  r.ok = h.pump_until([&] { return th.status().is_seeding; }, std::chrono::minutes(10));
  r.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.dropped = core.dispatcher().dropped_alerts();
  r.alerts = core.dispatcher().dispatched_alerts();
  h.destroy();
  return r;
}

void print(char const* name, result const& r, double mib) {
  std::printf("%-6s %s  %7.2f s  %8.1f MiB/s  cpu %6.2f s  alerts %9llu (%8.0f/s)  dropped %llu\n",
              name, r.ok ? "ok  " : "FAIL", r.seconds, mib / r.seconds, r.cpu,
              static_cast<unsigned long long>(r.alerts), r.alerts / r.seconds,
              static_cast<unsigned long long>(r.dropped));
}

}  // namespace

int main(int argc, char** argv) {
  int const mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  temp_dir root;
  scoped_config cfg(root);
  cfg.get().log_level = 4;

  torrent_spec spec;
  spec.name = "big";
  spec.files = {{"", static_cast<std::int64_t>(mib) * 1024 * 1024}};
  spec.piece_size = 1024 * 1024;
  std::printf("making a %d MiB torrent...\n", mib);
  auto t = make_torrent(root.sub("seed", true), spec);
  seeder s;
  s.add(t, std::chrono::minutes(5));

  auto plain = run_plain(t, s, root.sub("plain", true));
  core_harness h;
  auto core = run_core(t, s, h);
  print("plain", plain, mib);
  print("core", core, mib);
  std::printf("throughput ratio core/plain: %.3f (goal >= 0.95)\n", plain.seconds / core.seconds);
  return plain.ok && core.ok ? 0 : 1;
}
