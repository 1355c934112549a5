// Download of one large torrent from a loopback seeder: the full core
// (the program's engine settings and allocator limits, every observer on
// the main loop) against
// a plain libtorrent session (libtorrent's defaults, on loopback), each in a
// child process of its own, in alternating rounds; a third side is the core
// with every alert category on, as it ran before. Prints per side the
// throughput, CPU time, minor page faults and peak anonymous memory (RssAnon sampled every
// 10 ms: the downloaded file's mapped pages are not anonymous), and the
// medians' ratios core/plain. Goals: throughput >= 0.97, CPU <= 1.05, peak
// anonymous memory <= 1.2.
//   bench_core_download [size in MiB, default 1024] [rounds, default 3]
//                       [sides, default plain,core,core-all; plain always runs]
// Sides for attributing the difference, each a plain session with a part of
// the program's setup: plain-alloc (the program's allocator limits),
// plain-arenas (only its arena limit), plain-threshold (only its fixed
// mmap/trim threshold), plain-settings (the program's engine settings),
// plain-queue (only its request_queue_time), plain-picker (only its
// initial_picker_threshold), plain-ours (allocator limits and engine
// settings). Each side's medians and ranges are printed against plain's.
// VELMORA_BENCH_CHILD_PREFIX runs each side under a tool, e.g. "heaptrack"
// (words separated by spaces; the tool must run the command it is given).
// Internal mode (the program starts itself):
//   bench_core_download --run <side> <.torrent> <folder> <seeder port> <result file>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include "bench/program_process.hpp"
#include "core/base/allocator_limits.hpp"
#include "core/engine/add_tags.hpp"
#include "core/engine/engine_adapter.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

using namespace velmora::test;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Page faults served without I/O: each first touch of fresh anonymous pages
// (large blocks the allocator maps anew each time) and of the file's pages.
long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

struct result {
  double seconds = 0, cpu = 0;
  long peak_anon_kib = 0;
  long faults = 0;
  // RssAnon when the torrent is added: what the side holds before it
  // downloads (its threads, the engine, for the core its stores and server).
  long start_anon_kib = 0;
  std::uint64_t alerts = 0, dropped = 0;
  int ok = 0;
};

// The largest RssAnon of this process while it lives.
class anon_sampler {
 public:
  anon_sampler() : thread_([this] { run(); }) {}
  ~anon_sampler() {
    stop_ = true;
    thread_.join();
  }
  long peak_kib() const { return peak_.load(); }

 private:
  void run() {
    while (!stop_) {
      long const v = velmora::bench::proc_status_kib(::getpid(), "RssAnon");
      if (v > peak_) peak_ = v;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

lt::tcp::endpoint seeder_at(int port) {
  return {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)};
}

lt::add_torrent_params params_of(std::string const& torrent_path, std::string const& folder) {
  std::filesystem::create_directories(folder);
  std::ifstream in(torrent_path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(file, lt::from_span);
  p.save_path = folder;
  return p;
}

// What a plain session takes over from the program, for attributing the
// core's extra memory and CPU to each part.
struct plain_variant {
  bool arenas = false;
  bool threshold = false;
  bool all_settings = false;
  int only_setting = -1;  // one of the program's engine settings, or -1
};

plain_variant variant_of(std::string_view side) {
  using sp = lt::settings_pack;
  if (side == "plain-alloc") return {.arenas = true, .threshold = true};
  if (side == "plain-arenas") return {.arenas = true};
  if (side == "plain-threshold") return {.threshold = true};
  if (side == "plain-settings") return {.all_settings = true};
  if (side == "plain-queue") return {.only_setting = sp::request_queue_time};
  if (side == "plain-picker") return {.only_setting = sp::initial_picker_threshold};
  if (side == "plain-ours") return {.arenas = true, .threshold = true, .all_settings = true};
  return {};
}

result run_plain(std::string const& torrent, std::string const& folder, int port,
                 plain_variant const& v) {
  if (v.arenas) velmora::limit_allocator_arenas();
  if (v.threshold) velmora::fix_allocator_large_block_threshold();
  lt::settings_pack pack =
      v.all_settings ? velmora::engine::program_defaults() : lt::settings_pack{};
  if (v.only_setting >= 0)
    pack.set_int(v.only_setting, velmora::engine::program_defaults().get_int(v.only_setting));
  velmora::engine::apply_loopback(pack);
  anon_sampler sampler;
  lt::session ses{lt::session_params(pack)};
  result r;
  double const cpu0 = cpu_seconds();
  long const faults0 = minor_faults();
  auto const t0 = clk::now();
  r.start_anon_kib = velmora::bench::proc_status_kib(::getpid(), "RssAnon");
  auto h = ses.add_torrent(params_of(torrent, folder));
  h.connect_peer(seeder_at(port));
  auto const deadline = t0 + 10min;
  std::vector<lt::alert*> alerts;
  while (clk::now() < deadline) {
    ses.wait_for_alert(100ms);
    ses.pop_alerts(&alerts);
    r.alerts += alerts.size();
    for (auto* a : alerts)
      if (auto* d = lt::alert_cast<lt::alerts_dropped_alert>(a))
        r.dropped += d->dropped_alerts.count();
    if (h.status({}).is_seeding) {
      r.ok = 1;
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.faults = minor_faults() - faults0;
  r.peak_anon_kib = sampler.peak_kib();
  return r;
}

// every_category: the core with every alert category on, as it ran before
// it asked only for the categories it reads.
result run_core(std::string const& torrent, std::string const& folder, int port,
                bool every_category) {
  // As the program does first thing in main().
  velmora::limit_allocator_retention();
  temp_dir root;
  scoped_config cfg(root);
  cfg.get().log_level = 4;
  cfg.get().downloads_folder = folder;
  anon_sampler sampler;
  core_harness h;
  auto& core = h.create();
  if (every_category) {
    lt::settings_pack all;
    all.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
    core.engine().apply_settings(std::move(all));
  }
  result r;
  double const cpu0 = cpu_seconds();
  long const faults0 = minor_faults();
  auto const t0 = clk::now();
  r.start_anon_kib = velmora::bench::proc_status_kib(::getpid(), "RssAnon");
  auto p = params_of(torrent, velmora::downloads_folder_path());
  p.userdata = velmora::make_client_data(velmora::tag_normal_add);
  auto th = core.engine().add_torrent(std::move(p));
  th.connect_peer(seeder_at(port));
  r.ok = h.pump_until([&] { return th.status({}).is_seeding; }, 10min) ? 1 : 0;
  r.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  r.cpu = cpu_seconds() - cpu0;
  r.faults = minor_faults() - faults0;
  r.dropped = core.dispatcher().dropped_alerts();
  r.alerts = core.dispatcher().dispatched_alerts();
  r.peak_anon_kib = sampler.peak_kib();
  h.destroy();
  return r;
}

// One side in a child process of its own.
result run_child(char const* side, std::string const& torrent, std::string const& folder, int port,
                 std::string const& result_file) {
  std::vector<std::string> args;
  if (char const* prefix = std::getenv("VELMORA_BENCH_CHILD_PREFIX")) {
    std::istringstream words(prefix);
    for (std::string w; words >> w;) args.push_back(w);
  }
  for (std::string a :
       {std::filesystem::read_symlink("/proc/self/exe").string(), std::string("--run"),
        std::string(side), torrent, folder, std::to_string(port), result_file})
    args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  result r;
  pid_t pid = -1;
  std::filesystem::remove(result_file);
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  ::waitpid(pid, nullptr, 0);
  std::ifstream(result_file) >> r.seconds >> r.cpu >> r.peak_anon_kib >> r.start_anon_kib >>
      r.alerts >> r.dropped >> r.ok >> r.faults;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return r;
}

void print(char const* name, int round, result const& r, double mib) {
  std::printf(
      "%-15s round %d %s  %7.2f s  %8.1f MiB/s  cpu %6.2f s  faults %6.1fk  peak anon %7.1f MiB "
      "(at add %5.1f)  alerts %9llu (%8.0f/s)  dropped %llu\n",
      name, round, r.ok ? "ok  " : "FAIL", r.seconds, mib / r.seconds, r.cpu,
      static_cast<double>(r.faults) / 1000.0, static_cast<double>(r.peak_anon_kib) / 1024.0,
      static_cast<double>(r.start_anon_kib) / 1024.0, static_cast<unsigned long long>(r.alerts),
      static_cast<double>(r.alerts) / r.seconds, static_cast<unsigned long long>(r.dropped));
  std::fflush(stdout);
}

template <class F>
double median(std::vector<result> const& rs, F&& field) {
  std::vector<double> v;
  for (auto const& r : rs) v.push_back(field(r));
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--run") == 0) {
    std::string_view const side = argv[2];
    bool const plain = side.starts_with("plain");
    result const r = plain ? run_plain(argv[3], argv[4], std::atoi(argv[5]), variant_of(side))
                           : run_core(argv[3], argv[4], std::atoi(argv[5]), side == "core-all");
    std::ofstream(argv[6]) << r.seconds << " " << r.cpu << " " << r.peak_anon_kib << " "
                           << r.start_anon_kib << " " << r.alerts << " " << r.dropped << " " << r.ok
                           << " " << r.faults << "\n";
    return r.ok ? 0 : 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int const mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  int const rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string const sides = argc > 3 ? argv[3] : "plain,core,core-all";
  // Every figure is a ratio to plain's: it always runs.
  auto const runs = [&](std::string_view side) {
    std::string const list = "," + sides + ",";
    return side == "plain" || list.find("," + std::string(side) + ",") != std::string::npos;
  };
  temp_dir root;
  scoped_config cfg(root);
  cfg.get().log_level = 4;

  torrent_spec spec;
  spec.name = "big";
  spec.files = {{"", static_cast<std::int64_t>(mib) * 1024 * 1024}};
  spec.piece_size = 1024 * 1024;
  std::printf("making a %d MiB torrent... (load %s)\n", mib, load().c_str());
  auto t = make_torrent(root.sub("seed", true), spec);
  std::string const torrent_path = root.sub("big.torrent");
  {
    std::ofstream out(torrent_path, std::ios::binary);
    out.write(t.torrent_file.data(), static_cast<std::streamsize>(t.torrent_file.size()));
  }
  seeder s;
  s.add(t, std::chrono::minutes(5));

  struct side_runs {
    char const* name;
    char const* folder;
    std::vector<result> results;
  };
  std::vector<side_runs> order;
  for (char const* name :
       {"plain", "plain-alloc", "plain-arenas", "plain-threshold", "plain-settings", "plain-queue",
        "plain-picker", "plain-ours", "core", "core-all"})
    if (runs(name))
      order.push_back({name, std::string_view(name).starts_with("plain") ? "plain" : "core", {}});
  for (int i = 0; i < rounds; ++i) {
    for (auto& side : order) {
      side.results.push_back(
          run_child(side.name, torrent_path, root.sub(side.folder), s.port(), root.sub("r.txt")));
      print(side.name, i + 1, side.results.back(), mib);
    }
  }
  auto const results_of = [&](std::string_view name) -> std::vector<result> const& {
    static std::vector<result> const none;
    for (auto const& side : order)
      if (name == side.name) return side.results;
    return none;
  };
  auto const& plain = results_of("plain");
  auto const& core = results_of("core");
  auto const& core_all = results_of("core-all");
  auto const secs = [](result const& r) { return r.seconds; };
  auto const cpu = [](result const& r) { return r.cpu; };
  auto const anon = [](result const& r) { return static_cast<double>(r.peak_anon_kib); };
  auto const at_add = [](result const& r) { return static_cast<double>(r.start_anon_kib); };
  auto const faults = [](result const& r) { return static_cast<double>(r.faults); };
  if (!core.empty()) {
    std::printf(
        "medians: plain %.2f s cpu %.2f s peak anon %.1f MiB; core %.2f s cpu %.2f s peak "
        "anon %.1f MiB (load %s)\n",
        median(plain, secs), median(plain, cpu), median(plain, anon) / 1024, median(core, secs),
        median(core, cpu), median(core, anon) / 1024, load().c_str());
    std::printf("anonymous memory at the add, medians: plain %.1f MiB, core %.1f MiB\n",
                median(plain, at_add) / 1024, median(core, at_add) / 1024);
    std::printf(
        "ratios core/plain: throughput %.3f (goal >= 0.97), cpu %.3f (goal <= 1.05), peak "
        "anonymous memory %.2f (goal <= 1.2)\n",
        median(plain, secs) / median(core, secs), median(core, cpu) / median(plain, cpu),
        median(core, anon) / median(plain, anon));
  }
  if (!core_all.empty())
    std::printf(
        "core with every alert category / plain: throughput %.3f, cpu %.3f, peak anonymous "
        "memory %.2f\n",
        median(plain, secs) / median(core_all, secs), median(core_all, cpu) / median(plain, cpu),
        median(core_all, anon) / median(plain, anon));
  // Every side against plain: what each part of the program's setup adds.
  std::printf("%-15s %24s %8s %10s %8s %10s %12s\n", "side", "peak anon MiB (min-max)", "/plain",
              "throughput", "cpu", "faults", "at add MiB");
  for (auto const& side : order) {
    auto const& rs = side.results;
    auto const [lo, hi] = std::minmax_element(
        rs.begin(), rs.end(),
        [](result const& x, result const& y) { return x.peak_anon_kib < y.peak_anon_kib; });
    std::printf("%-15s %8.1f (%5.1f-%5.1f) %8.2f %10.3f %8.3f %9.1fk %12.1f\n", side.name,
                median(rs, anon) / 1024, static_cast<double>(lo->peak_anon_kib) / 1024,
                static_cast<double>(hi->peak_anon_kib) / 1024,
                median(rs, anon) / median(plain, anon), median(plain, secs) / median(rs, secs),
                median(rs, cpu) / median(plain, cpu), median(rs, faults) / 1000,
                median(rs, at_add) / 1024);
  }
  bool ok = true;
  for (auto const& side : order)
    for (auto const& r : side.results) ok = ok && r.ok;
  return ok ? 0 : 1;
}
