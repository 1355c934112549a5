// A 256 MiB torrent (256 KiB pieces) downloaded over loopback from a seed on
// 127.0.0.2 to a downloader on 127.0.0.3, both with the wallet plugin and
// the helper's stand-in (which logs every message it receives), against the
// same two sessions without the plugin, alternately in the same run. Prints
// per round the throughput, the CPU of this process (both engines) and of
// the two stand-ins, and the helpers' messages/s; then the best of each and
// the throughput ratio wallet/plain (goal >= 0.95), also of the medians.
//   bench_wallet_download [rounds, default 3]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"
#include "wallet/wallet_api.hpp"

using namespace velmora::test;
using json = nlohmann::json;
using clk = std::chrono::steady_clock;

namespace {

// Exactly 1024 pieces of 256 KiB. The literal 256.0 and the factor 4 in the printed figures rest
// on this size, so they must change with it.
constexpr std::int64_t payload = 256LL * 1024 * 1024;

double cpu_seconds_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User + system time of a live process, from /proc/<pid>/stat; 0 when gone.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The process name stands in parentheses and may itself contain spaces or ')', so the split
  // starts after the last ')'.
  auto const close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // The extra pass at i == line.size() stores the last field, which no space ends. Starting at
  // close + 2 skips the ") ".
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // Fields after the name start at 3 (state): utime is 14, stime 15.
  if (fields.size() < 13) return 0;
  // fields[0] is field 3, so field 14 is fields[11] and field 15 is fields[12]. Both are clock
  // ticks: at 100 ticks per second, 150 + 50 ticks give 2.0 s.
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One stand-in's log: its "recv" lines, and the pid of its last start.
struct standin_log {
  std::string path;
  // Counts from the start of the log on each call, so callers subtract an earlier count. The plain
  // text match needs the log's JSON written without spaces.
  std::size_t received() const {
    std::ifstream in(path);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line))
      if (line.find("\"event\":\"recv\"") != std::string::npos) ++n;
    return n;
  }
  // Only a start line whose ppid is this process counts, since ~node waits for and kills the pid
  // as its own child. Gives -1 if there is none.
  pid_t pid() const {
    std::ifstream in(path);
    pid_t pid = -1;
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions lets a line that is still being written be skipped instead of
      // ending the benchmark.
      auto const j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "start" && j.value("ppid", 0) == ::getpid())
        pid = j["pid"].get<pid_t>();
    }
    return pid;
  }
};

struct node {
  std::unique_ptr<lt::session> ses;
  std::shared_ptr<velmora::wallet_plugin> plugin;
  // Shared with the alert callback, which holds its own pointer, so the counter outlives the node
  // if the callback does.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  standin_log log;
  std::string env;

  // The session listens on port 0, so the port really bound has to be asked for.
  lt::tcp::endpoint endpoint(std::string const& ip) const {
    return {lt::make_address(ip), static_cast<std::uint16_t>(listen_port(*ses))};
  }
  ~node() {
    // A node without the plugin has no log, hence -1 and nothing to kill below.
    pid_t const pid = plugin ? log.pid() : -1;
    plugin.reset();  // the engine holds it until it is gone
    ses.reset();
    // With WNOHANG, 0 means the child still runs. If it has exited, this call reaps it, and no
    // signal goes to a pid that may already be reused.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!env.empty()) ::unsetenv(env.c_str());
  }
};

std::unique_ptr<node> make_node(std::string const& ip, temp_dir const& dir, std::string const& id,
                                json const* script) {
  auto n = std::make_unique<node>();
  lt::settings_pack extra;
  // The same address for listening and outgoing connections gives each session its own loopback
  // identity; port 0 lets the system choose a free port.
  extra.set_str(lt::settings_pack::listen_interfaces, ip + ":0");
  extra.set_str(lt::settings_pack::outgoing_interfaces, ip);
  extra.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  if (script) {
    // The stand-in reads its script from the environment it inherits.
    json s = *script;
    n->log.path = dir.sub("standin-" + id + ".log");
    s["log"] = n->log.path;
    n->env = "VELMORA_WALLET_STANDIN_" + id;
    ::setenv(n->env.c_str(), s.dump().c_str(), 1);
  }
  n->ses = make_loopback_session(std::move(extra));
  if (script) {
    n->plugin = velmora::create_wallet_plugin(n->ses->get_context(), VELMORA_WALLET_STANDIN,
                                              {"--", "vl_web/bench", "hval/" + id},
                                              dir.sub("work-" + id, true));
    // download() polls this counter and adds no torrent until both sides have reported a running
    // wallet.
    velmora::set_wallet_alert_dispatcher(n->plugin, [r = n->running](auto const& a) {
      if (dynamic_cast<velmora::kvtwallet::alert_wallet_running const*>(&a)) ++*r;
    });
    // Added before any torrent, because a session extension is attached to torrents as they are
    // added.
    n->ses->add_extension(velmora::wallet_session_extension(n->plugin));
  }
  return n;
}

struct round_result {
  double seconds = 0;
  double cpu = 0;         // this process, seconds
  double helper_cpu = 0;  // both stand-ins, seconds
  std::size_t messages = 0;
};

// One round with fresh sessions. Only the span from connect_peer to the downloader seeding is
// timed; start-up and teardown stay outside. Returns nullopt on a timeout, and the nodes clean up
// on every return.
std::optional<round_result> download(made_torrent const& t, temp_dir const& dir, bool wallet,
                                     int round) {
  json const names = {{"method", "register_extensions"},
                      {"msgs", {"vl_tok", "vl_pay"}},
                      {"version", "bench"},
                      {"webui_port", 0}};
  // The seed's helper gives every wallet peer a priority, so that its
  // uploads count as wallet upload.
  json const seed_script = {
      {"register", names},
      {"reply",
       {{"on_extension_handshake",
         json::array(
             {{{"method", "set_unchoke_priority"}, {"peer_id", "$peer_id"}, {"priority", 5}}})}}}};
  json const peer_script = {{"register", names}};
  // Process 4711 in round 2 gets the ids "4711r2s" and "4711r2p".
  std::string const tag = std::to_string(::getpid()) + "r" + std::to_string(round);
  auto seed = make_node("127.0.0.2", dir, tag + "s", wallet ? &seed_script : nullptr);
  auto peer = make_node("127.0.0.3", dir, tag + "p", wallet ? &peer_script : nullptr);
  if (wallet && !wait_until([&] { return *seed->running >= 1 && *peer->running >= 1; },
                            std::chrono::seconds(60))) {
    std::fprintf(stderr, "the stand-ins did not register\n");
    return std::nullopt;
  }

  auto sp = t.params();
  // The seed takes its data as complete and skips the initial check, in both variants alike.
  sp.flags |= lt::torrent_flags::seed_mode;
  // Without these flags the torrent starts at once and the engine's queueing can't hold it back.
  sp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto const hs = seed->ses->add_torrent(std::move(sp));
  std::string const into = dir.sub("into-" + std::to_string(round), true);
  auto pp = t.params_in(into);
  pp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto const hp = peer->ses->add_torrent(std::move(pp));
  // The downloader has no peer yet, so it idles in the downloading state until connect_peer.
  if (!wait_for_status(hs, [](auto const& s) { return s.is_seeding; }) ||
      !wait_for_status(hp,
                       [](auto const& s) { return s.state == lt::torrent_status::downloading; })) {
    std::fprintf(stderr, "the torrents did not start\n");
    return std::nullopt;
  }

  // The logs are read before the CPU and clock snapshots, and after them at the end, so parsing
  // them isn't measured.
  std::size_t const messages_before = wallet ? seed->log.received() + peer->log.received() : 0;
  double const helpers_before =
      wallet ? cpu_seconds_of(seed->log.pid()) + cpu_seconds_of(peer->log.pid()) : 0;
  double const cpu_before = cpu_seconds_self();
  auto const t0 = clk::now();
  hp.connect_peer(seed->endpoint("127.0.0.2"));
  if (!wait_for_status(
          hp, [](auto const& s) { return s.is_seeding; }, std::chrono::minutes(10))) {
    std::fprintf(stderr, "the download did not finish\n");
    return std::nullopt;
  }
  round_result r;
  r.seconds = std::chrono::duration<double>(clk::now() - t0).count();
  r.cpu = cpu_seconds_self() - cpu_before;
  if (wallet) {
    r.helper_cpu =
        cpu_seconds_of(seed->log.pid()) + cpu_seconds_of(peer->log.pid()) - helpers_before;
    r.messages = seed->log.received() + peer->log.received() - messages_before;
    auto const st = velmora::get_wallet_stats(peer->plugin, hp);
    // Each payload byte should fall under one of the two counters. A mismatch is only reported;
    // the round still counts.
    if (st.wallet_download + st.non_wallet_download != static_cast<std::uint64_t>(payload))
      std::fprintf(stderr, "  (the downloader counted %llu wallet + %llu other bytes)\n",
                   static_cast<unsigned long long>(st.wallet_download),
                   static_cast<unsigned long long>(st.non_wallet_download));
  }
  // Both sessions must be gone before the folder is removed, as the downloader still has its files
  // there.
  seed.reset();
  peer.reset();
  std::filesystem::remove_all(into);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, because best and median_seconds need a non-empty vector; atoi gives 0 for
  // text that is no number.
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::setenv("VELMORA_LOOPBACK", "1", 1);
  temp_dir dir;
  torrent_spec spec;
  spec.name = "payload.bin";
  spec.files = {{"", payload}};
  spec.piece_size = 256 * 1024;
  auto const t = make_torrent(dir.sub("data", true), spec);

  std::vector<round_result> plain, wallet;
  std::printf("%-7s %5s %9s %9s %11s %11s %12s\n", "round", "", "seconds", "MiB/s", "CPU s (us)",
              "helpers s", "messages/s");
  for (int r = 0; r < rounds; ++r) {
    for (bool w : {false, true}) {
      // Round 1 passes 2 for plain and 3 for wallet, so no two downloads share ids or folders.
      auto const got = download(t, dir, w, 2 * r + (w ? 1 : 0));
      if (!got) return 1;
      (w ? wallet : plain).push_back(*got);
      std::printf("%-7d %5s %9.2f %9.1f %11.2f %11.2f %12.0f\n", r, w ? "wallet" : "plain",
                  got->seconds, 256.0 / got->seconds, got->cpu, got->helper_cpu,
                  static_cast<double>(got->messages) / got->seconds);
    }
  }
  // Returns the whole fastest round, so the CPU and message figures belong to the same run as the
  // time.
  auto const best = [](std::vector<round_result> const& v) {
    return *std::min_element(v.begin(), v.end(),
                             [](auto const& a, auto const& b) { return a.seconds < b.seconds; });
  };
  auto const p = best(plain);
  auto const w = best(wallet);
  std::printf("best plain:  %.1f MiB/s, CPU %.2f s (%.2f s per GiB)\n", 256.0 / p.seconds, p.cpu,
              p.cpu * 4);
  std::printf(
      "best wallet: %.1f MiB/s, CPU %.2f s (%.2f s per GiB), helpers %.2f s, %zu messages"
      " (%.0f/s)\n",
      256.0 / w.seconds, w.cpu, w.cpu * 4, w.helper_cpu, w.messages,
      static_cast<double>(w.messages) / w.seconds);
  // Takes a copy because it sorts. Three rounds give the middle one, four the slower of the two
  // middle ones.
  auto const median_seconds = [](std::vector<round_result> v) {
    std::sort(v.begin(), v.end(),
              [](auto const& a, auto const& b) { return a.seconds < b.seconds; });
    return v[v.size() / 2].seconds;
  };
  // Throughput is the inverse of time, so plain seconds go on top: 0.50 s plain against 0.52 s
  // wallet gives 0.962. The CPU ratio is wallet over plain, so there a higher value means more
  // cost.
  std::printf("ratio wallet/plain: throughput %.3f (goal >= 0.95), CPU %.2f; of the medians %.3f\n",
              p.seconds / w.seconds, w.cpu / p.cpu, median_seconds(plain) / median_seconds(wallet));
  return 0;
}
