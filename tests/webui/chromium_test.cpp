// A real browser against the query API: a page on the web UI's development
// origin (http://127.0.0.1:38565) logs in with the local-API credentials,
// reads the token page and calls the API with the token header, which
// needs the CORS grant and a preflight. Skipped when chromium is absent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "libtorrent-webui/src/server/cors_origins.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/webui/webui_fixture.hpp"

// The test builds an HTML page whose script writes its outcome into the page itself, serves it
// from a second server, lets headless chromium load it and searches the dumped DOM for the
// expected line. The API runs on the fixture's server_, so page and API differ in port and thus in
// origin. Both servers must run and the page's origin must be allowed before the browser starts.
// run_bounded then collects the browser's stdout until end of file or the deadline.
extern char** environ;

namespace velmora::test {
namespace {

std::string find_chromium() {
  for (char const* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

struct run_result {
  // True once stdout reached its end; it stays false when the pipe or the spawn failed or time ran
  // out.
  bool finished = false;
  int exit_code = -1;
  std::string out;
};

// Runs argv with stdout captured; kills the process group when it has not
// ended within timeout.
run_result run_bounded(std::vector<std::string> const& args, std::chrono::seconds timeout) {
  run_result r;
  int pipe_fds[2];
  // Both ends close on exec. The child keeps only the copy that dup2 makes its stdout.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  int const devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) ::posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) below
  // reaches its helpers but not the test.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the spawn. args[0] must be a path, as posix_spawn
  // does not search PATH.
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int const rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return r;
  }
  // A fixed point in time: output that trickles in does not extend the wait.
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t const n = ::read(pipe_fds[0], buf, sizeof buf);
    // End of file comes when the last process holding the write end closes it. That needs the
    // parent's own copy closed, as done above.
    if (n <= 0) {
      r.finished = true;
      break;
    }
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The browser's helpers share its process group.
  ::kill(-pid, r.finished ? SIGTERM : SIGKILL);
  // Reaped only after the kill: until then the pid, and with it the group id, cannot be reused.
  // exit_code stays -1 when a signal ended the child.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// Serves the test page on the development origin.
class page_handler : public http_handler {
 public:
  explicit page_handler(std::string page) : page_(std::move(page)) {}
  bool handle_http(velmora::http_request& req) override {
    if (req.raw_path() != "/page.html") return false;
    req.write_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                  page_.size(), page_);
    return true;
  }

 private:
  std::string page_;
};

using chromium_test = webui_test;

TEST_F(chromium_test, a_page_of_the_development_origin_calls_the_api_with_credentials) {
  std::string const chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  start_server();

  std::string const api = "http://127.0.0.1:" + std::to_string(port());
  // %3A is the encoded colon that follows the user name.
  std::string const login = "localauth=" + local_user() + "%3A";
  std::string const page = R"(<!DOCTYPE html><html><body><div id="out">pending</div><script>
const out = document.getElementById('out');
(async () => {
  try {
    const t = await fetch(')" +
                           api + "/gui/token.html?" + login +
                           R"(', {credentials: 'include'});
    const html = await t.text();
    const token = new DOMParser().parseFromString(html, 'text/html')
                      .getElementById('token').textContent;
    const r = await fetch(')" +
                           api + "/gui/?action=Start&" + login +
                           R"(', {credentials: 'include', headers: {'X-Vlweb-Token': token}});
    const j = await r.json();
    out.textContent = 'status=' + t.status + '/' + r.status + ' token=' +
        (token.length > 0) + ' build=' + j.build;
  } catch (e) {
    out.textContent = 'failed: ' + e;
  }
})();
</script></body></html>)";

  // The page's own server on the development origin; when that port is
  // taken, on another port that is then allowed like it.
  page_handler pages(page);
  // Declared after pages, so it is destroyed before the handler it points to.
  webui_server page_server;
  page_server.add_handler(&pages);
  page_server.start(38565, std::nullopt, 2);
  ASSERT_TRUE(page_server.is_running());
  std::string const origin = "http://127.0.0.1:" + std::to_string(page_server.bound_port());
  if (!server_->is_allowed_origin(origin)) {
    auto origins = velmora::default_allowed_origins();
    // Added to the defaults, since the list is set as a whole.
    origins.push_back(origin);
    server_->set_allowed_origins(origins);
  }

  // A profile of its own keeps the run apart from any chromium already open.
  temp_dir profile;
  auto const result = run_bounded(
      {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
       "--user-data-dir=" + profile.str(), "--virtual-time-budget=10000", "--dump-dom",
       origin + "/page.html"},
      std::chrono::seconds(60));
  page_server.stop();
  ASSERT_TRUE(result.finished) << "chromium did not finish: " << result.out;
  // The script's source is in the dump too, but there the line is split into pieces, so only the
  // computed text matches. "pending" or "failed: " in its place shows how far the script came.
  EXPECT_NE(result.out.find("status=200/200 token=true build=10202"), std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace velmora::test
