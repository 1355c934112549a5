// Adding many torrents to the real program through the query API, one
// upload per request as a user's script would, until every one is listed:
// once on a quiet disk and once while another process writes to the disk.
// Then the program's memory: RSS after the adds, the peak above the RSS
// before and what is left after each of 20 full lists, and idle RSS with
// the torrents (added paused) after a restart, once settled and 35 s later,
// after the program's statistics run has handed back the free memory the
// load left (the idle goal counts the later figure). Beside them, in the same
// run: a plain engine session in a child process adding the same torrents
// (its add time and RSS are the floor the engine itself sets).
// The adds' time is split by 1000 pings and 1000 uploads of bytes that are
// no torrent: the HTTP exchange, the upload's body and form, the engine's own
// adds and the rest, which is the program's handling of an add.
// Goals (10,000 torrents): adds under 3 s quiet and under twice that with
// the writer; idle RSS under 100 MiB; a full list at most 20 MiB above the
// RSS before it and returned after it; RSS after the adds within 50 MiB of
// the idle figure. A list's memory counts as returned when the RSS, once
// it holds still after the reply, is back within 1 MiB of the RSS before,
// in the median of the 20 lists: the largest also catches whatever the
// program did in the background meanwhile, such as its statistics run,
// which copies every torrent's status every 30 s.
//   bench_adds_memory [torrents, default 10000] [--no-writer: skip the run with the writer]
// Free memory glibc kept: after the lists and at idle the benchmark attaches
// gdb to the program and calls malloc_trim(0) (the plain session calls it
// itself); the RSS that gives back was free, the rest is in use, and ours in
// use is the anonymous difference less the difference of what each kept.
// VELMORA_BENCH_KILL_IDLE=1 ends the idle
// program with SIGKILL, so that a heap profiler run through
// VELMORA_BENCH_PROGRAM records what was alive at idle as its leak.
// Internal modes (the program starts itself):
//   bench_adds_memory --plain <torrents> <save path> <result file>
//   bench_adds_memory --disk-writer <file>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include "bench/generated_torrents.hpp"
#include "bench/program_process.hpp"
#include "core/engine/engine_adapter.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

using namespace velmora::test;
using velmora::bench::proc_status_kib;
using velmora::bench::program_process;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A small single-file torrent of 16 pieces.
std::vector<char> generated_torrent(int n) {
  return velmora::bench::generated_torrent_file(n, 64LL * 1024 * 1024 + n, 2);
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The RSS once it holds still: three samples half a second apart within
// 1 MiB of each other (at most 30 s).
long settled_rss_kib(pid_t pid) {
  std::vector<long> samples;
  auto const deadline = clk::now() + 30s;
  while (clk::now() < deadline) {
    samples.push_back(proc_status_kib(pid, "VmRSS"));
    if (samples.size() >= 3) {
      auto const last = samples.end() - 3;
      auto const [lo, hi] = std::minmax_element(last, samples.end());
      if (*hi - *lo < 1024) return samples.back();
    }
    std::this_thread::sleep_for(500ms);
  }
  return samples.empty() ? -1 : samples.back();
}

// Where a process's resident memory lies, from /proc/<pid>/smaps: anonymous
// (heap, thread stacks, anonymous mappings) against file-backed, and the
// file-backed mappings that hold the most, by file.
struct resident_split {
  long anon_kib = 0;
  long file_kib = 0;
  std::vector<std::pair<long, std::string>> by_file;  // largest first
};

resident_split split_resident(pid_t pid) {
  resident_split out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> files;
  std::string line;
  std::string mapping;  // the pathname of the current mapping, empty when anonymous
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range ("7f..-7f.. r-xp ...").
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream head(line);
      std::string range, perms, offset, dev, inode;
      head >> range >> perms >> offset >> dev >> inode;
      std::getline(head >> std::ws, mapping);
      if (!mapping.empty() && mapping.front() == '[') mapping.clear();  // [heap], [stack]...
      continue;
    }
    if (line.compare(0, 4, "Rss:") != 0) continue;
    long const kib = std::stol(line.substr(4));
    if (mapping.empty()) {
      out.anon_kib += kib;
    } else {
      out.file_kib += kib;
      files[mapping.substr(mapping.find_last_of('/') + 1)] += kib;
    }
  }
  for (auto const& [name, kib] : files) out.by_file.emplace_back(kib, name);
  std::sort(out.by_file.rbegin(), out.by_file.rend());
  return out;
}

void print_split(char const* who, resident_split const& s, std::size_t top) {
  std::printf("  %s: anonymous %7.1f MiB, file-backed %7.1f MiB; largest files:", who,
              static_cast<double>(s.anon_kib) / 1024.0, static_cast<double>(s.file_kib) / 1024.0);
  for (std::size_t i = 0; i < std::min(top, s.by_file.size()); ++i)
    std::printf(" %s %.1f", s.by_file[i].second.c_str(),
                static_cast<double>(s.by_file[i].first) / 1024.0);
  std::printf(" (MiB)\n");
}

// Free memory glibc holds in a process: the RSS that malloc_trim(0), called
// in it through gdb, gives back (KiB; nothing when gdb could not run it).
std::optional<long> trimmed_kib(pid_t pid) {
  long const before = proc_status_kib(pid, "VmRSS");
  std::string const pid_text = std::to_string(pid);
  std::vector<std::string> args = {
      "gdb", "-batch-silent", "-n", "-p", pid_text, "-ex", "call (int) malloc_trim(0)",
      "-ex", "detach"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t gdb = -1;
  int status = -1;
  if (::posix_spawnp(&gdb, "gdb", &actions, nullptr, argv.data(), environ) == 0) {
    // The call can block, on an allocator lock held by a thread gdb stopped:
    // given up after a minute.
    auto const deadline = clk::now() + 60s;
    while (::waitpid(gdb, &status, WNOHANG) == 0) {
      if (clk::now() > deadline) {
        ::kill(gdb, SIGKILL);
        ::waitpid(gdb, nullptr, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (status != 0) return std::nullopt;
  return before - proc_status_kib(pid, "VmRSS");
}

void print_trimmed(char const* when, pid_t pid) {
  auto const kib = trimmed_kib(pid);
  if (!kib)
    std::printf("  %s: gdb could not call malloc_trim(0) in the program\n", when);
  else
    std::printf("  %s, malloc_trim(0) gives back %.1f MiB (free memory glibc kept)\n", when,
                mib(*kib));
}

bool env_on(char const* name) {
  char const* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// ------------------------------------------------------------ child modes

// A plain engine session (libtorrent's defaults, on loopback) adds the
// torrents paused; writes "<add seconds> <settled RSS KiB> <added> <anonymous
// KiB> <file-backed KiB> <KiB malloc_trim(0) gave back after that>".
int plain_floor(int n, std::string const& save_path, std::string const& result) {
  lt::settings_pack pack;
  velmora::engine::apply_loopback(pack);
  pack.set_int(lt::settings_pack::alert_mask,
               lt::alert_category::status | lt::alert_category::error);
  lt::session ses{lt::session_params(pack)};
  auto const t0 = clk::now();
  for (int i = 0; i < n; ++i) {
    auto const file = generated_torrent(i);
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(file, lt::from_span);
    p.save_path = save_path;
    p.flags = lt::torrent_flags::paused;
    ses.async_add_torrent(std::move(p));
  }
  // Counted in the session (its alert queue is too short to hold an alert
  // for every add), alerts popped on the way.
  int added = 0;
  std::vector<lt::alert*> alerts;
  auto const deadline = clk::now() + 10min;
  while (added < n && clk::now() < deadline) {
    ses.wait_for_alert(10ms);
    ses.pop_alerts(&alerts);
    added = static_cast<int>(ses.get_torrents().size());
  }
  double const seconds = std::chrono::duration<double>(clk::now() - t0).count();
  long const rss = settled_rss_kib(::getpid());
  auto const split = split_resident(::getpid());
  long const before_trim = proc_status_kib(::getpid(), "VmRSS");
  ::malloc_trim(0);
  long const kept_kib = before_trim - proc_status_kib(::getpid(), "VmRSS");
  std::ofstream(result) << seconds << " " << rss << " " << added << " " << split.anon_kib << " "
                        << split.file_kib << " " << kept_kib << "\n";
  return added == n ? 0 : 1;
}

// Writes 1 MiB blocks over a 256 MiB file with a data sync every 8 MiB until
// it is ended (or its parent is gone, or 30 minutes have passed).
int disk_writer(std::string const& path) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  auto const deadline = clk::now() + 30min;
  for (std::uint64_t i = 0; clk::now() < deadline; ++i) {
    block[0] = static_cast<char>(i);
    off_t const at = static_cast<off_t>(i % 256) << 20;
    if (::pwrite(fd, block.data(), block.size(), at) < 0) break;
    if (i % 8 == 7) ::fdatasync(fd);
  }
  ::close(fd);
  return 0;
}

// This program again, in one of its child modes.
pid_t start_self(std::vector<std::string> args) {
  std::string self = "/proc/self/exe";
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// ------------------------------------------------------------ the program

// Polls the list with the cache id until n different torrents were listed
// (at most 10 minutes); false on time-out, with what was listed printed.
bool wait_listed(program_process& p, std::size_t n) {
  std::unordered_set<std::string> seen;
  std::int64_t cid = 0;
  auto const deadline = clk::now() + 10min;
  while (clk::now() < deadline) {
    auto const r = p.get("list=1&cid=" + std::to_string(cid));
    auto const j = nlohmann::json::parse(r.body(), nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      for (char const* key : {"torrents", "torrentp"}) {
        if (!j.contains(key) || !j[key].is_array()) continue;
        for (auto const& row : j[key])
          if (row.is_array() && !row.empty() && row[0].is_string())
            seen.insert(row[0].get<std::string>());
      }
      if (j.contains("torrentc") && j["torrentc"].is_number_integer())
        cid = j["torrentc"].get<std::int64_t>();
    }
    if (seen.size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("  only %zu of %zu torrents listed after 10 minutes\n", seen.size(), n);
  return false;
}

struct add_figures {
  bool ok = false;
  int failed_requests = 0;
  double request_seconds = 0;  // the uploads alone
  double listed_seconds = 0;   // until every torrent was listed
};

add_figures add_all(program_process& p, std::vector<std::vector<char>> const& torrents) {
  add_figures f;
  auto const t0 = clk::now();
  for (auto const& t : torrents)
    if (!p.add(t)) ++f.failed_requests;
  f.request_seconds = std::chrono::duration<double>(clk::now() - t0).count();
  f.ok = wait_listed(p, torrents.size()) && f.failed_requests == 0;
  f.listed_seconds = std::chrono::duration<double>(clk::now() - t0).count();
  return f;
}

bool prepare(program_process& p) {
  if (!p.running() || !p.connect()) return false;
  // Uploads go straight in (no add dialog), paused.
  return p.get("action=setsetting&s=gui.show_add_torrent_dialog&v=0").status() == 200 &&
         p.get("action=setsetting&s=torrents_start_stopped&v=1").status() == 200;
}

struct memory_figures {
  long empty_kib = -1;            // before the adds
  long after_adds_kib = -1;       // settled after the adds
  long list_peak_kib = 0;         // largest peak of one full list above the RSS before it
  long list_left_kib = 0;         // largest RSS right after a full list above the RSS before it
  long list_kept_kib = 0;         // the same once the RSS holds still (the reply's memory freed)
  long list_kept_median_kib = 0;  // the median of that over the lists
  long after_lists_kib = -1;      // after 20 full lists
  std::size_t list_bytes = 0;
  long idle_kib = -1;        // after a restart, settled
  long idle_later_kib = -1;  // 35 s later, after a statistics run
  long idle_anon_kib = -1;
};

void measure_lists(program_process& p, memory_figures& m) {
  std::vector<long> kept;
  for (int i = 0; i < 20; ++i) {
    long const before = proc_status_kib(p.pid(), "VmRSS");
    velmora::bench::reset_peak_rss(p.pid());
    auto const r = p.get("list=1");
    long const peak = proc_status_kib(p.pid(), "VmHWM");
    long const after = proc_status_kib(p.pid(), "VmRSS");
    // The client has the whole reply before the server thread has freed
    // what it took.
    long const settled = settled_rss_kib(p.pid());
    m.list_bytes = r.body().size();
    m.list_peak_kib = std::max(m.list_peak_kib, peak - before);
    m.list_left_kib = std::max(m.list_left_kib, after - before);
    m.list_kept_kib = std::max(m.list_kept_kib, settled - before);
    kept.push_back(settled - before);
  }
  std::nth_element(kept.begin(), kept.begin() + 10, kept.end());
  m.list_kept_median_kib = kept[10];
  m.after_lists_kib = proc_status_kib(p.pid(), "VmRSS");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--plain") == 0)
    return plain_floor(std::atoi(argv[2]), argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "--disk-writer") == 0) return disk_writer(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int const n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  bool const with_writer = !(argc > 2 && std::strcmp(argv[2], "--no-writer") == 0);
  std::vector<std::vector<char>> torrents;
  torrents.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) torrents.push_back(generated_torrent(i));
  std::printf("%d torrents of 16 pieces, added paused, one upload per request (%s)\n", n,
              load().c_str());

  // The floor: a plain session in a child process.
  double floor_seconds = 0;
  long floor_kib = -1;
  long floor_kept_kib = 0;  // free memory glibc kept in the plain session
  resident_split floor_split;
  {
    temp_dir root;
    std::string const result = root.sub("floor.txt");
    pid_t const pid = start_self({"--plain", std::to_string(n), root.sub("plain", true), result});
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    int added = 0;
    std::ifstream(result) >> floor_seconds >> floor_kib >> added >> floor_split.anon_kib >>
        floor_split.file_kib >> floor_kept_kib;
    std::printf(
        "plain session:  adds %6.2f s, settled RSS %7.1f MiB (anonymous %7.1f MiB, file-backed "
        "%7.1f MiB; %d added; %s)\n",
        floor_seconds, mib(floor_kib), mib(floor_split.anon_kib), mib(floor_split.file_kib), added,
        load().c_str());
  }

  // Quiet disk: adds, lists, restart.
  add_figures quiet;
  memory_figures m;
  {
    temp_dir sandbox;
    scoped_config scoped(sandbox);
    write_core_test_accounts();
    {
      program_process p(static_cast<std::uint16_t>(free_port()));
      if (!prepare(p)) {
        std::fprintf(stderr, "the program did not come up\n");
        return 1;
      }
      m.empty_kib = settled_rss_kib(p.pid());
      // What a request costs without the add: a ping is the HTTP exchange;
      // an upload of bytes that are no torrent also has its body and form
      // read, and the add stops at the parse. Taken in turns, so that both
      // see the same load.
      std::vector<char> const not_a_torrent(torrents.front().size(), 'x');
      double ping_seconds = 0;
      double reject_seconds = 0;
      int pings_failed = 0;
      int rejected = 0;
      for (int i = 0; i < 1000; ++i) {
        auto const t0 = clk::now();
        if (p.get("action=ping").status() != 200) ++pings_failed;
        auto const t1 = clk::now();
        if (p.upload(not_a_torrent) != 200) ++rejected;
        ping_seconds += std::chrono::duration<double>(t1 - t0).count();
        reject_seconds += std::chrono::duration<double>(clk::now() - t1).count();
      }
      std::printf(
          "program: 1000 pings (a request that adds nothing) in %6.2f s%s; 1000 uploads of a "
          "file that is no torrent in %6.2f s (%d refused)\n",
          ping_seconds, pings_failed > 0 ? " (some FAILED)" : "", reject_seconds, rejected);
      quiet = add_all(p, torrents);
      std::printf("program, quiet: %d uploads in %6.2f s, all listed after %6.2f s%s (%s)\n", n,
                  quiet.request_seconds, quiet.listed_seconds, quiet.ok ? "" : " (FAILED)",
                  load().c_str());
      if (quiet.failed_requests > 0) std::printf("  %d uploads failed\n", quiet.failed_requests);
      // Where the adds' time goes, scaled from the 1000-request runs.
      double const scale = static_cast<double>(n) / 1000.0;
      std::printf(
          "  of the %.2f s until all were listed: the HTTP exchange of a request %.2f s, the "
          "upload's body and form %.2f s more, the engine's own adds (plain session) %.2f s, "
          "the rest (the add handler, alerts and stores) %.2f s\n",
          quiet.listed_seconds, ping_seconds * scale, (reject_seconds - ping_seconds) * scale,
          floor_seconds, quiet.listed_seconds - reject_seconds * scale - floor_seconds);
      m.after_adds_kib = settled_rss_kib(p.pid());
      measure_lists(p, m);
      std::printf(
          "  RSS empty %7.1f MiB, after the adds %7.1f MiB; 20 full lists of %zu bytes: "
          "peak +%.1f MiB, left +%.1f MiB right after the reply and +%.1f MiB once settled "
          "(median %+.1f MiB), RSS after them %7.1f MiB (%s)\n",
          mib(m.empty_kib), mib(m.after_adds_kib), m.list_bytes, mib(m.list_peak_kib),
          mib(m.list_left_kib), mib(m.list_kept_kib), mib(m.list_kept_median_kib),
          mib(m.after_lists_kib), load().c_str());
      print_trimmed("after the lists", p.pid());
      p.end(SIGTERM);
    }
    program_process p(static_cast<std::uint16_t>(free_port()));
    if (!p.running() || !p.connect() || !wait_listed(p, torrents.size())) {
      std::fprintf(stderr, "the program did not come back with every torrent\n");
      return 1;
    }
    m.idle_kib = settled_rss_kib(p.pid());
    m.idle_anon_kib = proc_status_kib(p.pid(), "RssAnon");
    auto const split = split_resident(p.pid());
    std::printf(
        "  after a restart, idle: RSS %7.1f MiB (anonymous %7.1f MiB); plain session "
        "%7.1f MiB (anonymous %7.1f MiB), ours %+.1f MiB (anonymous %+.1f MiB, file-backed "
        "%+.1f MiB) (%s)\n",
        mib(m.idle_kib), mib(m.idle_anon_kib), mib(floor_kib), mib(floor_split.anon_kib),
        mib(m.idle_kib - floor_kib), mib(split.anon_kib - floor_split.anon_kib),
        mib(split.file_kib - floor_split.file_kib), load().c_str());
    print_split("program, idle", split, 12);
    // The program hands back free memory after each statistics run (every
    // 30 s once the torrents are loaded): idle again after the next one.
    auto const listed_at = clk::now();
    while (clk::now() - listed_at < 35s && p.running()) std::this_thread::sleep_for(250ms);
    long const later_kib = m.idle_later_kib = settled_rss_kib(p.pid());
    auto const later_split = split_resident(p.pid());
    std::printf(
        "  idle 35 s later, after a statistics run: RSS %7.1f MiB (anonymous %7.1f MiB), ours "
        "%+.1f MiB (anonymous %+.1f MiB)\n",
        mib(later_kib), mib(proc_status_kib(p.pid(), "RssAnon")), mib(later_kib - floor_kib),
        mib(later_split.anon_kib - floor_split.anon_kib));
    if (auto const kept = trimmed_kib(p.pid())) {
      long const anon_diff = later_split.anon_kib - floor_split.anon_kib;
      std::printf(
          "  free memory glibc kept then (malloc_trim(0) gives it back): program %.1f MiB, "
          "plain session %.1f MiB; ours in use: anonymous %+.1f MiB\n",
          mib(*kept), mib(floor_kept_kib), mib(anon_diff - (*kept - floor_kept_kib)));
    } else {
      std::printf("  at idle: gdb could not call malloc_trim(0) in the program\n");
    }
    p.end(env_on("VELMORA_BENCH_KILL_IDLE") ? SIGKILL : SIGTERM);
  }

  // Another process writing to the same disk.
  add_figures busy;
  if (with_writer) {
    temp_dir sandbox;
    scoped_config scoped(sandbox);
    write_core_test_accounts();
    pid_t const writer = start_self({"--disk-writer", sandbox.sub("writer.bin")});
    {
      program_process p(static_cast<std::uint16_t>(free_port()));
      if (!prepare(p)) {
        std::fprintf(stderr, "the program did not come up\n");
        if (writer > 0) ::kill(writer, SIGTERM), ::waitpid(writer, nullptr, 0);
        return 1;
      }
      busy = add_all(p, torrents);
      std::printf("program, disk writer: %d uploads in %6.2f s, all listed after %6.2f s%s (%s)\n",
                  n, busy.request_seconds, busy.listed_seconds, busy.ok ? "" : " (FAILED)",
                  load().c_str());
      if (busy.failed_requests > 0) std::printf("  %d uploads failed\n", busy.failed_requests);
      p.end(SIGTERM);
    }
    if (writer > 0) {
      ::kill(writer, SIGTERM);
      ::waitpid(writer, nullptr, 0);
    }
  }

  std::printf(
      "ratios: adds quiet / plain session %.2f; with writer / quiet %.2f; idle RSS / "
      "plain %.2f\n",
      quiet.listed_seconds / floor_seconds,
      with_writer ? busy.listed_seconds / quiet.listed_seconds : 0.0,
      static_cast<double>(m.idle_later_kib) / static_cast<double>(floor_kib));
  if (n >= 10000) {
    auto const met = [](bool b) { return b ? "met" : "MISSED"; };
    std::printf(
        "goals: quiet < 3 s: %s; writer < 2x quiet: %s; idle < 100 MiB: %s; list peak "
        "<= 20 MiB: %s; list returned (median < 1 MiB left): %s; after adds within 50 MiB of "
        "idle: %s\n",
        met(quiet.listed_seconds < 3), met(busy.listed_seconds < 2 * quiet.listed_seconds),
        met(m.idle_later_kib < 100 * 1024), met(m.list_peak_kib <= 20 * 1024),
        met(m.list_kept_median_kib < 1024), met(m.after_adds_kib - m.idle_kib <= 50 * 1024));
  }
  return quiet.ok && (busy.ok || !with_writer) ? 0 : 1;
}
