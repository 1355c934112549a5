// Progress kept across kills: the real program downloads several torrents
// from a loopback seeder (found through a loopback tracker) and is killed
// with SIGKILL at random moments; torrents are added in every round, so some
// are killed shortly after their add. A last run finishes the download.
// Prints, per round and in total, the bytes the seeder sent beyond the
// progress made (whole pieces that hash right on disk) as a share of that
// progress (goal under 10 %). The baseline, in the same run, repeats the
// rounds with the run marker deleted after each kill: the program then
// trusts its stored rows as an orderly stop would let it.
//   bench_resume_kill [rounds, default 6] [torrents, default 8] [MiB each, default 24]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "bench/program_process.hpp"
#include "core/base/config.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace {

using namespace velmora::test;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A tracker on 127.0.0.1 that names one peer, the seeder, to every announce.
class tracker {
 public:
  explicit tracker(std::uint16_t peer_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("tracker: cannot listen");
    port_ = ntohs(a.sin_port);
    std::string peers = {
        127, 0, 0, 1, static_cast<char>(peer_port >> 8), static_cast<char>(peer_port & 0xff)};
    reply_ = "d8:intervali5e12:min intervali2e5:peers6:" + peers + "e";
    reply_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_.size()) +
             "\r\nConnection: close\r\n\r\n" + reply_;
    thread_ = std::thread([this] { serve(); });
  }
  ~tracker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int const c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Reads the request head (bounded), answers, closes.
      std::string head;
      char buf[2048];
      for (int i = 0; i < 50 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t const n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The program, started in the sandbox with the engine on loopback.
class program : public velmora::bench::program_process {
 public:
  using program_process::program_process;

  // Progress of every listed torrent, in per mille.
  std::vector<int> progress() {
    std::vector<int> out;
    auto const j = nlohmann::json::parse(get("list=1").body(), nullptr, false);
    if (j.is_discarded() || !j.contains("torrents")) return out;
    for (auto const& row : j["torrents"])
      if (row.is_array() && row.size() > 4 && row[4].is_number()) out.push_back(row[4].get<int>());
    return out;
  }
};

// Bytes of whole pieces on disk that hash right.
std::int64_t valid_bytes(made_torrent const& t, std::filesystem::path const& folder) {
  std::ifstream in(folder / t.spec.name, std::ios::binary);
  if (!in) return 0;
  std::int64_t total = 0;
  std::vector<char> buf;
  for (auto const i : t.ti->piece_range()) {
    buf.resize(static_cast<std::size_t>(t.ti->piece_size(i)));
    if (!in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) break;
    if (lt::hasher(buf).final() == t.ti->hash_for_piece(i)) total += t.ti->piece_size(i);
  }
  return total;
}

struct round_figures {
  double seconds_before_kill = 0;
  std::int64_t sent = 0;      // by the seeder in this round
  std::int64_t progress = 0;  // new whole pieces on disk
};

struct phase_result {
  std::vector<round_figures> rounds;
  std::int64_t total_sent = 0;
  std::int64_t total_size = 0;
  bool completed = false;
  double share() const {
    return total_size > 0
               ? static_cast<double>(total_sent - total_size) / static_cast<double>(total_size)
               : 0;
  }
};

phase_result run_phase(bool keep_marker, int rounds, int count, std::int64_t size,
                       std::uint32_t seed) {
  temp_dir sandbox;
  scoped_config scoped(sandbox);
  write_core_test_accounts();

  seeder s;
  tracker announce(static_cast<std::uint16_t>(s.port()));
  std::vector<made_torrent> torrents;
  for (int i = 0; i < count; ++i) {
    torrent_spec spec;
    spec.name = "t" + std::to_string(i);
    spec.files = {{"", size}};
    spec.piece_size = 64 * 1024;
    spec.seed = seed + static_cast<std::uint32_t>(i);
    spec.trackers = {announce.url()};
    torrents.push_back(make_torrent(sandbox.sub("seed"), spec));
    s.add(torrents.back());
  }
  s.limit_upload(4 * 1024 * 1024);
  auto seeder_sent = [&] {
    std::int64_t n = 0;
    for (auto const& h : s.session().get_torrents()) n += h.status({}).total_payload_upload;
    return n;
  };
  std::filesystem::path const downloads = velmora::current_config().downloads_folder;
  auto on_disk = [&] {
    std::int64_t n = 0;
    for (auto const& t : torrents) n += valid_bytes(t, downloads);
    return n;
  };

  phase_result result;
  result.total_size = size * count;
  std::mt19937 rng(seed);
  // The program takes about 5 s from its start to the first piece (tracker
  // announce, connection, unchoke): kills land before and during transfers.
  std::uniform_int_distribution<int> kill_after_ms(3000, 12000);
  int const per_round = (count + rounds - 1) / rounds;
  std::size_t added = 0;
  std::int64_t sent_before = 0, disk_before = 0;
  for (int r = 0; r <= rounds; ++r) {
    program p(static_cast<std::uint16_t>(free_port()));
    if (!p.running() || !p.connect()) {
      std::fprintf(stderr, "the program did not come up\n");
      return result;
    }
    // The add dialog would hold uploads in the temporary folder.
    p.get("action=setsetting&s=gui.show_add_torrent_dialog&v=0");
    for (int i = 0; i < per_round && added < torrents.size(); ++i, ++added)
      p.add(torrents[added].torrent_file);
    if (r < rounds) {
      round_figures f;
      f.seconds_before_kill = kill_after_ms(rng) / 1000.0;
      std::this_thread::sleep_for(std::chrono::duration<double>(f.seconds_before_kill));
      p.end(SIGKILL);
      // Whatever the seeder had in flight is counted with this round.
      std::this_thread::sleep_for(200ms);
      if (!keep_marker) std::filesystem::remove(velmora::data_file_path("resume.dat.running"));
      auto const sent = seeder_sent();
      auto const disk = on_disk();
      f.sent = sent - sent_before;
      f.progress = disk - disk_before;
      sent_before = sent;
      disk_before = disk;
      result.rounds.push_back(f);
      continue;
    }
    // The last run: every torrent complete, then an orderly stop.
    auto const deadline = clk::now() + 10min;
    while (clk::now() < deadline) {
      auto const pr = p.progress();
      if (pr.size() == torrents.size() &&
          std::all_of(pr.begin(), pr.end(), [](int v) { return v == 1000; })) {
        result.completed = true;
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    p.end(SIGTERM);
  }
  result.total_sent = seeder_sent();
  if (result.completed && on_disk() != result.total_size) result.completed = false;
  return result;
}

void print(char const* name, phase_result const& r) {
  std::printf("%s\n  round  killed after  sent (MiB)  progress (MiB)  sent again (MiB)\n", name);
  for (std::size_t i = 0; i < r.rounds.size(); ++i) {
    auto const& f = r.rounds[i];
    std::printf("  %5zu  %10.1f s  %10.1f  %14.1f  %16.1f\n", i + 1, f.seconds_before_kill,
                static_cast<double>(f.sent) / 1048576.0,
                static_cast<double>(f.progress) / 1048576.0,
                static_cast<double>(f.sent - f.progress) / 1048576.0);
  }
  std::printf(
      "  total: %.1f MiB sent for %.1f MiB of torrents: %.1f MiB downloaded again = %.1f %% of "
      "the progress%s\n",
      static_cast<double>(r.total_sent) / 1048576.0, static_cast<double>(r.total_size) / 1048576.0,
      static_cast<double>(r.total_sent - r.total_size) / 1048576.0, 100.0 * r.share(),
      r.completed ? "" : " (DOWNLOAD DID NOT COMPLETE)");
}

}  // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  int const count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  std::int64_t const mib = argc > 3 ? std::max(1, std::atoi(argv[3])) : 24;
  std::printf("%d kill rounds, %d torrents of %lld MiB (64 KiB pieces), seeder at 4 MiB/s\n",
              rounds, count, static_cast<long long>(mib));
  auto const with = run_phase(true, rounds, count, mib * 1024 * 1024, 1000);
  print("with the run marker (this build):", with);
  auto const without = run_phase(false, rounds, count, mib * 1024 * 1024, 1000);
  print("baseline, marker deleted after each kill (rows trusted as after an orderly stop):",
        without);
  if (without.share() > 0)
    std::printf("ratio downloaded again, this build / baseline: %.2f\n",
                with.share() / without.share());
  std::printf("goal: under 10 %% -> %s\n",
              with.completed && with.share() < 0.10 ? "met" : "NOT met");
  return with.completed ? 0 : 1;
}
