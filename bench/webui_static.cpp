// Static files of the web UI: a page load (index + 50 assets, 6 parallel
// connections like a browser) from "webui.zip" through the web-UI handler,
// against civetweb serving the same files from a folder. Also the file
// lookup alone: the kept archive directory against reopening the archive
// for every file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <libtorrent/session.hpp>

#include "bench/webui_bench_support.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "libtorrent-webui/src/webui/web_files.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/webui_zip.hpp"

namespace {

using velmora::test::zip_entry;

// Both servers get this number of threads, so the comparison does not turn on the size of the
// pool.
constexpr int server_threads = 25;
constexpr int browser_connections = 6;

// Text that compresses like scripts and style sheets do.
std::string text_asset(std::mt19937& rng, std::size_t size, char const* kind) {
  static char const* const words[] = {
      "function", "return",  "const", "let",  "this",     "value", "render",
      "=>",       "{",       "}",     "(",    ")",        ";",     "torrent",
      "color:",   "margin:", "0px",   "#fff", "display:", "flex"};
  std::string out = std::string("/* ") + kind + " */\n";
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  // The last word may overshoot the size, so the resize below cuts the text to exactly the length
  // asked for.
  while (out.size() < size) {
    out += words[pick(rng)];
    out += (rng() % 7 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

// Bytes that do not compress, like images and fonts.
std::string binary_asset(std::mt19937& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Member order matters: the folders and the configuration are set up first and destroyed last, and
// the web UI handler outlives the server that holds a plain pointer to it.
struct page_fixture {
  velmora::test::temp_dir root;
  velmora::test::scoped_config cfg{root};
  std::vector<zip_entry> files;
  std::vector<std::string> targets;
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<velmora::velmora_webui> webui;
  std::unique_ptr<velmora::webui_server> server;
  std::unique_ptr<velmora::bench::civet_folder_server> civet;

  page_fixture() {
    // The fixed seed gives the same names, sizes and contents on each run, so results can be
    // compared.
    std::mt19937 rng(1234);
    std::uniform_int_distribution<std::size_t> size(2 << 10, 64 << 10);
    files.push_back({"index.html", text_asset(rng, 8 << 10, "index")});
    for (int i = 0; i < 50; ++i) {
      std::string const n = std::to_string(i);
      // Fifty assets split into 20 scripts, 10 style sheets, 10 images and 10 fonts, so 30 of them
      // compress and 20 do not.
      switch (i % 5) {
        case 0:
        case 1: files.push_back({"js/module" + n + ".js", text_asset(rng, size(rng), "js")}); break;
        case 2:
          files.push_back({"css/style" + n + ".css", text_asset(rng, size(rng), "css")});
          break;
        case 3: files.push_back({"img/icon" + n + ".png", binary_asset(rng, size(rng))}); break;
        default:
          files.push_back({"fonts/font" + n + ".woff2", binary_asset(rng, size(rng))});
          break;
      }
    }
    velmora::test::write_zip(root.sub("resources/webui.zip"), files);
    for (auto const& f : files) {
      // The extra "gui" level lets one target, such as "/gui/js/module0.js", name the same file on
      // both servers.
      velmora::test::write_text(root.path() / "docroot" / "gui" / f.name, f.content);
      targets.push_back("/gui/" + f.name);
    }

    ses = velmora::test::make_loopback_session();
    webui = std::make_unique<velmora::velmora_webui>(*ses, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
    server = std::make_unique<velmora::webui_server>();
    server->add_handler(webui.get());
    server->start(0, std::nullopt, server_threads);
    if (!server->is_running()) throw std::runtime_error("web-UI server did not start");
    civet =
        std::make_unique<velmora::bench::civet_folder_server>(root.sub("docroot"), server_threads);
  }
  // Stops both servers, and with them their worker threads, while the handler, the session and the
  // folders still exist.
  ~page_fixture() {
    server.reset();
    civet.reset();
  }
};

// Built on first use and shared by all benchmarks. They call it before their timing loop, so
// making the files and starting the servers is not measured.
page_fixture& fixture() {
  static page_fixture f;
  return f;
}

void page_load(benchmark::State& state, std::uint16_t port) {
  auto& f = fixture();
  for (auto _ : state) {
    // One incomplete file voids the whole run, since a failed reply could be faster than a real
    // one. SkipWithError does not leave the loop by itself, hence the break.
    if (int const failed = velmora::bench::load_all(port, f.targets, browser_connections)) {
      state.SkipWithError("a file was not served whole");
      break;
    }
  }
  // Files per second, not pages: 100 iterations of 51 files in 2 s give 2550.
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * f.targets.size()), benchmark::Counter::kIsRate);
}

void BM_page_webui_zip(benchmark::State& state) {
  page_load(state, static_cast<std::uint16_t>(fixture().server->bound_port()));
}
// Wall time is used because the work happens in client and server threads, while the CPU time of
// the benchmark thread would mostly miss it.
BENCHMARK(BM_page_webui_zip)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_page_civetweb_folder(benchmark::State& state) { page_load(state, fixture().civet->port()); }
BENCHMARK(BM_page_civetweb_folder)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The lookup alone, without HTTP: 51 files through one kept directory...
void BM_files_kept_directory(benchmark::State& state) {
  auto& f = fixture();
  velmora::web_files files;
  for (auto _ : state)
    for (auto const& e : f.files) benchmark::DoNotOptimize(files.load(e.name));
}
BENCHMARK(BM_files_kept_directory)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// ...and with the archive opened and its directory read for every file.
void BM_files_reopened_archive(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    for (auto const& e : f.files) {
      // Constructed inside the loop, so nothing kept from one lookup can help the next.
      velmora::web_files fresh;
      benchmark::DoNotOptimize(fresh.load(e.name));
    }
}
BENCHMARK(BM_files_reopened_archive)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the times for the ratios and still prints the usual table. Failed runs are left out, so
  // their lookup later yields -1. Times are in the unit of each benchmark, so only those with the
  // same unit may be divided.
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& r : runs)
      if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto const& t = reporter.times;
  // Run names carry their options ("/min_time:2.000/real_time").
  auto time_of = [&](std::string const& name) {
    for (auto const& [run, time] : t)
      if (run == name || run.starts_with(name + "/")) return time;
    return -1.0;
  };
  // Divides times, so a higher result means ours is faster: 40 ms for the base and 50 ms for ours
  // give 0.80. If either time is missing, the result is -1.
  auto ratio = [&](char const* base, char const* ours) {
    double const a = time_of(base), b = time_of(ours);
    return (a <= 0 || b <= 0) ? -1.0 : a / b;
  };
  double const page = ratio("BM_page_civetweb_folder", "BM_page_webui_zip");
  double const lookup = ratio("BM_files_reopened_archive", "BM_files_kept_directory");
  std::printf(
      "\npage load from webui.zip vs civetweb document_root: %.2fx the baseline's speed "
      "(goal >= 0.70x)\n",
      page);
  std::printf("file lookup, kept directory vs reopening the archive per file: %.1fx faster\n",
              lookup);
  benchmark::Shutdown();
  // Fails only when the page ratio could not be formed. Missing the goal still exits with 0.
  return page >= 0 ? 0 : 1;
}
