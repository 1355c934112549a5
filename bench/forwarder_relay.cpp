// Relay throughput of the HTTP forwarder: curl fetching a large body from a
// loopback origin through "/http_proxy" on the local server, against curl
// fetching it straight from the origin, alternately in the same run (best
// of each). Prints MiB/s of both and the ratio forwarded/direct (goal >=
// 0.7).
//   bench_forwarder_relay [body size in MiB, default 256] [rounds, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/base/config.hpp"
#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/forwarder/http_proxy.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "tests/support/loopback_http_server.hpp"

extern char** environ;
using clk = std::chrono::steady_clock;

namespace {

// Any Basic credential is a full account.
class token_only final : public velmora::auth_interface {
 public:
  token_only() { token = "benchtoken"; }
  velmora::permissions_interface const* find_user(std::string_view,
                                                  std::string_view) const override {
    return &velmora::full_permissions::instance();
  }
  std::string const& cookie_name() const override { return name_; }

 private:
  std::string name_ = "S";
};

// Runs curl on url, the body to /dev/null; the seconds it took, or none.
std::optional<double> curl_seconds(std::string const& url, std::uint64_t expected) {
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  auto const t0 = clk::now();
  int const rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double const secs = std::chrono::duration<double>(clk::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::strtoull(out.c_str(), nullptr, 10) != expected) {
    std::fprintf(stderr, "curl %s: status %d, %s bytes\n", url.c_str(), status, out.c_str());
    return std::nullopt;
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::uint64_t const size = mib * 1024 * 1024;

  velmora::test::loopback_http_server origin;
  origin.on("/big", velmora::test::http_reply::huge(size));
  origin.on("/chunked",
            velmora::test::http_reply::huge(size, velmora::test::http_reply::framing::chunked));

  token_only auth;
  velmora::current_config().forward_to_local = true;  // the origin is on loopback
  velmora::http_proxy_options opts;
  opts.http_port = origin.port();
  velmora::http_proxy proxy(&auth, opts);
  velmora::webui_server server;
  server.add_handler(&proxy);
  server.start(0, std::nullopt, 4);
  if (!server.is_running()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::string const direct = origin.url("/big");
  std::string const base = "http://bench:bench@127.0.0.1:" + std::to_string(server.bound_port());
  std::string const forwarded = base + "/http_proxy/127.0.0.1/big?token=benchtoken";
  std::string const forwarded_chunked = base + "/http_proxy/127.0.0.1/chunked?token=benchtoken";

  double best_direct = 1e30;
  double best_forwarded = 1e30;
  double best_chunked = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto const d = curl_seconds(direct, size);
    auto const f = curl_seconds(forwarded, size);
    auto const c = curl_seconds(forwarded_chunked, size);
    if (!d || !f || !c) return 1;
    best_direct = std::min(best_direct, *d);
    best_forwarded = std::min(best_forwarded, *f);
    best_chunked = std::min(best_chunked, *c);
  }
  server.stop();
  double const m = static_cast<double>(mib);
  std::printf("body: %llu MiB, best of %d\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("curl straight to the origin: %.1f MiB/s\n", m / best_direct);
  std::printf("curl through /http_proxy:    %.1f MiB/s\n", m / best_forwarded);
  std::printf("  (origin sends chunked:     %.1f MiB/s)\n", m / best_chunked);
  std::printf("ratio forwarded/direct: %.3f (goal >= 0.7)\n", best_direct / best_forwarded);
  return 0;
}
