// A real browser plays a torrent's H.264/AAC video through "/stream" while
// the torrent downloads, and plays on after a jump to the middle (a new
// stream of the same session with "ts", as the web UI seeks). Headless
// Chromium, when installed; its page reports the player's state back to
// the test server.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "tests/streamer/downloading_fixture.hpp"

// Declared by hand because POSIX names no header for it; the browser is started with the test's
// own environment.
extern char** environ;

namespace velmora {

using namespace velmora::test;

namespace {

// A full path, since posix_spawn() does not search PATH; the test is skipped when nothing
// executable is there.
constexpr char const* chromium = "/usr/bin/chromium";

// Serves the page and takes the page's reports ("/report?...").
class page_handler final : public http_handler {
 public:
  explicit page_handler(std::string page) : page_(std::move(page)) {}

  // Returns false for paths other than its two, which leaves "/stream" to the streamer on the same
  // server.
  bool handle_http(velmora::http_request& req) override {
    if (req.raw_path() == "/page.html") {
      req.write_fmt("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                    page_.size(), page_);
      return true;
    }
    if (req.raw_path() == "/report") {
      {
        // Held only while the report is stored, so a slow client cannot block the test thread in
        // reports() during the reply.
        std::lock_guard lock(mutex_);
        reports_.emplace_back(req.query().value_or(""));
      }
      req.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    return false;
  }

  // Returns a copy, so the test can walk through it while further reports arrive.
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::string page_;
  mutable std::mutex mutex_;  // guards reports_
  std::vector<std::string> reports_;
};

// A report's "t" (the player's currentTime) for a phase, or -1.
double time_in(std::string const& report, std::string const& phase) {
  // The closing "&" makes the phase match as a whole word. For "phase=start&t=0.6&rs=4&err=0" the
  // number begins three characters after "&t=", and atof() stops at the next "&", giving 0.6.
  if (report.find("phase=" + phase + "&") == std::string::npos) return -1;
  auto const at = report.find("&t=");
  return at == std::string::npos ? -1 : std::atof(report.c_str() + at + 3);
}

// The browser in a process group of its own, ended with that group.
class browser_process {
 public:
  browser_process(std::string const& url, std::string const& profile, std::string const& log) {
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-first-run",
                                     "--disable-quic",
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--user-data-dir=" + profile,
                                     url};
    // These pointers refer to the strings in argv, which must stay alive and unchanged until the
    // spawn; the list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they were added: output goes to the log first, then the error
    // stream is made a duplicate of it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why the destructor can
    // signal -pid_ and reach the browser's helpers too.
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, chromium, &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~browser_process() {
    // Guards the negated pid: with -1 the signal would go to process 1, and with 0 to the test's
    // own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // Gives the browser up to 100 times 50 ms, about 5 seconds, to end by itself before the group
    // is killed. waitpid() also reaps it, so no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // helpers the browser left behind
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  browser_process(browser_process const&) = delete;
  browser_process& operator=(browser_process const&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class browser_test : public downloading_test {
 protected:
  // Slow enough that the browser plays long before the last piece: it
  // buffers a few MiB before it starts.
  browser_test() : downloading_test(512 * 1024) {}
};

}  // namespace

TEST_F(browser_test, chromium_plays_while_the_torrent_downloads) {
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no " << chromium;
  std::string const stream = long_target("&session=1&localauth=admin:secret");
  // The raw string is interrupted once to insert the stream's URL. That URL already has a query,
  // so the page can append "&ts=10" to it. Every 200 ms the page reports first and changes phase
  // afterwards; once currentTime passes 0.5 it switches source and phase together, so a "seek"
  // report carries the new stream's time.
  std::string const page = R"(<!doctype html><html><body>
<video id="v" muted autoplay></video>
<script>
const v = document.getElementById('v');
const base = ")" + stream + R"(";
let phase = 'start';
v.src = base;
v.play().catch(() => {});
setInterval(() => {
  fetch('/report?phase=' + phase + '&t=' + v.currentTime + '&rs=' + v.readyState +
        '&err=' + (v.error ? v.error.code : 0)).catch(() => {});
  if (phase === 'start' && v.currentTime > 0.5) {
    phase = 'seek';
    v.src = base + '&ts=10';
    v.play().catch(() => {});
  }
}, 200);
</script></body></html>)";
  page_handler pages(page);
  server_->server().add_handler(&pages);

  auto const h = start_download();
  // Declared after the page handler, so the browser is ended before the handler it talks to is
  // destroyed.
  browser_process browser("http://127.0.0.1:" + std::to_string(port()) + "/page.html",
                          sandbox().sub("chromium-profile", true), sandbox().sub("chromium.log"));
  ASSERT_TRUE(browser.started());

  bool seeding_when_played = true;
  bool played = wait_until(
      [&] {
        for (auto const& r : pages.reports())
          if (time_in(r, "start") > 0) {
            // Taken at the moment the first playing report is seen; asked later, the download
            // might be complete and the answer would say nothing about playing during it.
            seeding_when_played = h.status({}).is_seeding;
            return true;
          }
        return false;
      },
      60s);
  auto dump = [&] {
    auto const r = pages.reports();
    return r.empty() ? std::string("no reports") : r.back();
  };
  ASSERT_TRUE(played) << dump();
  if (std::getenv("VELMORA_DEBUG_BROWSER")) {
    auto const log = server_->log_text();
    std::size_t n = 0;
    for (auto at = log.find("Handling stream"); at != std::string::npos;
         at = log.find("Handling stream", at + 1))
      ++n;
    std::fprintf(stderr, "streams %zu done %lld\n", n,
                 static_cast<long long>(h.status({}).total_wanted_done));
    for (auto const& r : pages.reports()) std::fprintf(stderr, "%s\n", r.c_str());
  }
  // Still downloading when playback began, so the video was not simply served from a finished
  // file.
  EXPECT_FALSE(seeding_when_played);

  // After the jump the new stream (ts=10) plays too.
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto const& r : pages.reports())
          if (time_in(r, "seek") > 0.3) return true;
        return false;
      },
      60s))
      << dump();
  server_->server().remove_handler(&pages);
}

}  // namespace velmora
