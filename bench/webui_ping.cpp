// The authenticated "ping" of the query API under load: 25 server workers,
// 100 concurrent clients over loopback, a bounded run. The baseline, in the
// same run and on the same server, is a handler that writes the same reply
// without looking at the request: the ratio is what credentials, the token
// and the JSON reply cost. The load comes from wrk when it is installed,
// else from client threads of our own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include <libtorrent/session.hpp>

#include "bench/webui_bench_support.hpp"
#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/auth/accounts_file.hpp"
#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/loopback_session.hpp"

// Starts one server with two handlers, checks that both give the same body, then loads first the
// fixed reply and then the ping, one after the other so that they do not compete for workers. Each
// load goes through the same choice of generator and comes back as a figures value, whether parsed
// from the text of a child process or computed from latencies gathered by threads. The accounts
// file must be written before it is loaded, and the authorization header and token must match that
// account and the auth object the web UI holds.
extern char** environ;

namespace {

constexpr int server_threads = 25;
// Four clients for each server worker, so the workers stay contended during the run.
constexpr int clients = 100;
constexpr int run_seconds = 5;

// The same bytes the ping writes, without authentication or JSON.
class fixed_pong : public velmora::http_handler {
 public:
  bool handle_http(velmora::http_request& req) override {
    // Declines every other path, so this handler answers nothing but the baseline target.
    if (req.raw_path() != "/baseline") return false;
    // The length must match the body below, which is 30 bytes. The blank line that ends the head
    // is sent with the body because the CORS headers still have to go in between.
    req.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\n");
    add_cors_headers(req);
    req.write("\r\n{\"build\":10202,\"reply\":\"pong\"}");
    return true;
  }
};

// A rate of 0 stands for a run without a usable result, and main turns that into its exit code for
// the ping.
struct figures {
  double requests_per_second = 0;
  double p99_ms = 0;
  long errors = 0;
  std::string source;
};

std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  // Reading as unsigned char keeps bytes above 127 from being sign-extended into v. At most 4 bits
  // are left over from the byte before, so bits never exceeds 12, and older bits shifted off the
  // top of v do no harm.
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(v >> bits) & 63];
    }
  }
  // Left-over bits are filled up with zeros to a group of six. For "a" (0x61) the first six bits
  // give 24, "Y"; the last two, 01, become 010000, which is 16, "Q"; padding makes it "YQ==".
  if (bits) out += a[(v << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Gives a full path, since posix_spawn does not search PATH.
std::optional<std::string> find_wrk() {
  for (char const* p : {"/usr/bin/wrk", "/usr/local/bin/wrk"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// Runs argv, returns its standard output; killed when it overruns.
std::string run_bounded(std::vector<std::string> const& args, std::chrono::seconds timeout) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts on its
  // standard output. The parent closes its own write end after the spawn, or the read would never
  // see the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int const rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    // One deadline for the whole run: the time left is worked out again before each poll, so a
    // child that keeps printing cannot extend it.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t const n = ::read(fds[0], buf, sizeof buf);
      // The end of output, a read error and a timeout all leave the loop the same way. The child
      // is then killed and reaped, and what was read so far is returned. Until waitpid the pid
      // stays reserved, so the kill cannot hit another process even if the child has already
      // exited.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return out;
}

// Converts to milliseconds: "850" with "us" gives 0.85, "1.20" with "s" gives 1200. A value in
// "ms" passes through unchanged.
double wrk_latency_ms(std::string const& value, std::string const& unit) {
  double const v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

figures load_with_wrk(std::string const& wrk, std::string const& url, std::string const& header) {
  std::vector<std::string> args = {wrk,
                                   "-t4",
                                   "-c" + std::to_string(clients),
                                   "-d" + std::to_string(run_seconds) + "s",
                                   "--latency",
                                   "--timeout",
                                   "5s"};
  if (!header.empty()) args.insert(args.end(), {"-H", header});
  args.push_back(url);
  // The limit is 25 s for a 5 s run, which leaves time for start-up, slow replies and the report.
  std::string const out = run_bounded(args, std::chrono::seconds(run_seconds + 20));
  figures f;
  f.source = "wrk";
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    f.requests_per_second = std::stod(m[1]);
  // The unit is captured apart from the number, so "99%  1.52ms" yields "1.52" and "ms". As with
  // the other patterns, no match leaves the field at 0.
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)")))
    f.p99_ms = wrk_latency_ms(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    f.errors += std::stol(m[1]);
  // Group 2, the reads, is left out of the sum: connect 1, read 500, write 0, timeout 2 adds 3
  // errors.
  if (std::regex_search(
          out, m,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors +=
        std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);  // reads: closes, counted by wrk
  if (f.requests_per_second == 0) std::fprintf(stderr, "wrk said:\n%s\n", out.c_str());
  return f;
}

figures load_with_threads(std::uint16_t port, std::string const& request) {
  std::mutex mutex;  // guards latencies, errors
  std::vector<double> latencies;
  long errors = 0;
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(run_seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // Each client collects into its own vector and takes the lock once at the end, so the
      // clients do not wait for each other while they measure.
      std::vector<double> mine;
      long bad = 0;
      // The clock is checked only between requests, so one begun just before the end is still
      // finished and counted.
      while (std::chrono::steady_clock::now() < end) {
        auto const t0 = std::chrono::steady_clock::now();
        auto const reply = velmora::test::raw_http_exchange(port, request);
        mine.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        // A bad reply is counted as an error, but its time stays in the latencies and so in the
        // rate.
        if (reply.status() != 200) ++bad;
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      errors += bad;
    });
  }
  for (auto& t : threads) t.join();
  figures f;
  f.source = "client threads";
  f.errors = errors;
  f.requests_per_second = static_cast<double>(latencies.size()) / run_seconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // The index stays below the size for any non-empty list: 1000 samples give index 990, one
    // sample gives 0.
    f.p99_ms = latencies[latencies.size() * 99 / 100];
  }
  return f;
}

}  // namespace

int main() {
  velmora::test::temp_dir root;
  velmora::test::scoped_config cfg(root);

  velmora::account_record admin;
  admin.salt.fill(0x33);
  // The password hashed here has to be the one encoded into the Authorization header below, or
  // each ping would be refused.
  admin.hash = velmora::salted_sha1(admin.salt, "secret");
  velmora::test::write_text(velmora::users_file_path(),
                            velmora::format_account_line("admin", admin));
  velmora::auth auth("localauth");
  std::error_code ec;
  auth.load_accounts(velmora::users_file_path(), ec);
  if (ec) {
    std::fprintf(stderr, "accounts: %s\n", ec.message().c_str());
    return 1;
  }

  auto ses = velmora::test::make_loopback_session();
  velmora::velmora_webui webui(*ses, nullptr, nullptr, nullptr, nullptr, nullptr, &auth);
  fixed_pong baseline;
  // Declared after auth, the session and both handlers, so that it is destroyed before the objects
  // it calls into.
  velmora::webui_server server;
  server.add_handler(&webui);
  server.add_handler(&baseline);
  server.start(0, std::nullopt, server_threads);
  if (!server.is_running()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto const port = static_cast<std::uint16_t>(server.bound_port());
  std::string const base = "http://127.0.0.1:" + std::to_string(port);
  std::string const authorization = "Authorization: Basic " + base64("admin:secret");
  std::string const ping_target = "/gui/?action=ping&token=" + auth.token;

  // Both must answer as expected before anything is measured.
  for (auto const& [target, header] : {std::pair{ping_target, authorization},
                                       std::pair{std::string("/baseline"), std::string()}}) {
    // An empty header adds nothing, not even its line end, because a bare line end would already
    // close the request head.
    auto const reply = velmora::test::raw_http_exchange(
        port, "GET " + target + " HTTP/1.1\r\n" + (header.empty() ? "" : header + "\r\n") + "\r\n");
    if (reply.body() != "{\"build\":10202,\"reply\":\"pong\"}") {
      std::fprintf(stderr, "unexpected reply to %s:\n%s\n", target.c_str(), reply.raw.c_str());
      return 1;
    }
  }

  auto measure = [&](std::string const& target, std::string const& header) {
    if (auto const wrk = find_wrk()) return load_with_wrk(*wrk, base + target, header);
    return load_with_threads(
        port, "GET " + target + " HTTP/1.1\r\n" + (header.empty() ? "" : header + "\r\n") + "\r\n");
  };
  figures const base_fig = measure("/baseline", "");
  figures const ping_fig = measure(ping_target, authorization);

  std::printf("load: %s, %d clients, %d server workers, %d s per run, loopback\n",
              ping_fig.source.c_str(), clients, server_threads, run_seconds);
  std::printf("%-28s %12s %10s %8s\n", "", "requests/s", "p99 ms", "errors");
  std::printf("%-28s %12.0f %10.2f %8ld\n", "baseline (fixed reply)", base_fig.requests_per_second,
              base_fig.p99_ms, base_fig.errors);
  std::printf("%-28s %12.0f %10.2f %8ld\n", "authenticated ping", ping_fig.requests_per_second,
              ping_fig.p99_ms, ping_fig.errors);
  // A baseline without a result gives 0 instead of a division by zero. For example, 8000 against
  // 10000 requests/s prints 0.80x.
  double const ratio = base_fig.requests_per_second > 0
                           ? ping_fig.requests_per_second / base_fig.requests_per_second
                           : 0;
  std::printf("ping throughput vs baseline: %.2fx; p99 %.2f ms vs %.2f ms\n", ratio,
              ping_fig.p99_ms, base_fig.p99_ms);
  server.stop();
  // The exit code only tells whether the ping produced a rate. A low ratio or counted errors do
  // not fail the run.
  return ping_fig.requests_per_second > 0 ? 0 : 1;
}
