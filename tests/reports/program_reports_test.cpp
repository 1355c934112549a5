/*
 * Starts the built program as a child process with its report endpoints pointed at a loopback
 * server, then checks what reaches that server, what the child logs and what it leaves in its data
 * directory. The first run goes from start through a periodic ping to SIGTERM, and its shutdown is
 * checked in both the log file and the server's record. The second run uses the same directories,
 * so it starts from the first one's store. The server outlives both runs and keeps the requests of
 * both.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <ranges>
#include <regex>

#include "core/store/general_store.hpp"
#include "tests/reports/report_fixture.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The real program on loopback, its reports going to `server`.
class program {
 public:
  program(temp_dir const& dir, loopback_http_server const& server) : out_(dir.sub("out.txt")) {
    // This list becomes the child's whole environment. Apart from the two sanitizer options copied
    // below, nothing set in the shell that runs the tests reaches the program.
    std::vector<std::string> env = {
        "VELMORA_LOOPBACK=1",
        "VELMORA_DATA_DIR=" + dir.sub("data", true),
        "VELMORA_DOWNLOADS_DIR=" + dir.sub("downloads", true),
        "VELMORA_TEMP_DIR=" + dir.sub("tmp", true),
        "VELMORA_LOG_FILE=" + dir.sub("vlweb.log"),
        "VELMORA_LOG_LEVEL=1",  // debug
        "VELMORA_PORT=" + std::to_string(free_port()),
        "VELMORA_UPDATE_FEED_URL=" + server.url("/update/update.json"),
        "VELMORA_CFU_URL=" + server.url("/checkupdate.php"),
        "VELMORA_COLLECT_URL=" + server.url("/collect"),
        "VELMORA_BENCH_URL=" + server.origin(),
        "VELMORA_REPORT_ID_CHECK_MS=20",
        "VELMORA_REPORT_HOUR_MS=20",  // the daily ping every 480 ms
        "HOME=" + dir.str(),
        "PATH=/usr/bin:/bin",
    };
    for (char const* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (char const* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // envp points into the strings of env, so env must be complete before this loop and stay
    // untouched until the spawn call returns. The null pointer marks the end of the array.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = VELMORA_BINARY_DIR "/app/velmora";
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn returns an error number on failure. Setting pid_ to -1 then makes running()
    // false and keeps the destructor from signalling anything.
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // Kills a child that is still held, for instance when an assertion left the test early or
  // terminate() ran out of time. The blocking waitpid reaps it, so no zombie stays behind.
  ~program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return pid_ > 0; }

  // SIGTERM, then the exit status (-1 when it did not end in time).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended,
    // which also fills in status.
    bool const ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 120s);
    if (!ended) return -1;
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // A death by signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output() const { return read_text(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

std::size_t count(std::vector<std::string> const& v, std::string const& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

TEST(program_reports, start_periodic_ping_clean_up_and_install_time) {
  temp_dir dir;
  report_server reports;
  reports.server.on("/update/update.json", http_reply::text(200, R"({"features":{}})"));
  // The legacy ping is answered slowly: a report made after it still
  // arrives after it.
  http_reply slow_ping = http_reply::text(200, "");
  slow_ping.delay_before_head = 150ms;
  reports.server.on("/checkupdate.php", slow_ping);
  // Works on the sorted summaries, which begin with the request path: a startup report reads "/e
  // bench web_mac_startup h=<id>". The result says how many arrived, not in what order.
  auto received = [&](std::string const& prefix) {
    std::vector<std::string> out;
    for (auto const& r : reports.received())
      if (r.starts_with(prefix)) out.push_back(r);
    return out;
  };

  std::string stamp;
  {
    program p(dir, reports.server);
    ASSERT_TRUE(p.running());
    // The feed, "startup", the start's legacy ping and at least one periodic one.
    ASSERT_TRUE(wait_until(
        [&] {
          // The pattern ends in a newline because the output is read while the child writes it.
          // Without that, a half-written path could match and the page below would be read from
          // the wrong place.
          return !received("/update/update.json").empty() &&
                 !received("/e bench web_mac_startup").empty() &&
                 received("/checkupdate.php").size() >= 2 &&
                 std::regex_search(p.output(), std::regex("Web UI page: \\S+\n"));
        },
        120s))
        << p.output();
    std::size_t const pings_before = received("/checkupdate.php").size();
    std::smatch at;
    // The match keeps iterators into the searched string, so the output is held in a named
    // variable that outlives it.
    std::string const printed = p.output();
    ASSERT_TRUE(std::regex_search(printed, at, std::regex("Web UI page: (\\S+)"))) << printed;
    std::string const page = read_text(at[1].str());
    EXPECT_EQ(p.terminate(), 0) << p.output();

    auto const shutdown = received("/e bench web_mac_shutdown");
    EXPECT_EQ(shutdown.size(), 1u);
    EXPECT_EQ(received("/e bench web_mac_tevra2_analytics_exit").size(), 1u);
    EXPECT_GT(received("/checkupdate.php").size(), pings_before);
    // All under the one id the program settled on.
    std::string const id = shutdown.at(0).substr(shutdown.at(0).find(" h=") + 3);
    // The summary ends in " h=" and the id, so what follows those three characters is the id.
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(count(reports.received(), "/e bench web_mac_startup h=" + id), 1u);

    // Clean-up order: statistics, legacy ping, "shutdown", then "stopping".
    std::vector<std::string> tail;
    std::string const reporter = "[analytics_reporter] [debug] ";
    for (auto line : read_text(dir.sub("vlweb.log")) | std::views::split('\n')) {
      std::string const l(line.begin(), line.end());
      if (l.find(reporter + "stopping") != std::string::npos) tail.push_back("stopping");
      if (l.find(reporter + "Reporting payload") == std::string::npos) continue;
      // The legacy ping is recognised by "cl=vlweb_mac" in its query. Pings from the start and the
      // periodic timer leave the same mark, so just the last four entries are compared.
      for (char const* mark : {"web_mac_tevra2_analytics_exit", "cl=vlweb_mac", "web_mac_shutdown"})
        if (l.find(mark) != std::string::npos) tail.push_back(mark);
    }
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(tail.end() - 4, tail.end()),
              (std::vector<std::string>{"web_mac_tevra2_analytics_exit", "cl=vlweb_mac",
                                        "web_mac_shutdown", "stopping"}));
    // ... and the report service got them in that order: the shutdown
    // report after the statistics and a legacy ping made after them.
    std::string before_shutdown;  // "", "exit", then "exit CFU"
    // Arrivals of exit, CFU, shutdown move before_shutdown from "" to "exit" to "exit CFU" and
    // then stop the loop. A ping that came before the exit statistics leaves it at "", so the
    // earlier pings cannot satisfy the check.
    bool shutdown_seen = false;
    for (auto const& a : reports.arrivals()) {
      if (shutdown_seen) break;
      if (a.starts_with("/e bench web_mac_tevra2_analytics_exit")) before_shutdown = "exit";
      if (a.starts_with("/checkupdate.php") && before_shutdown == "exit")
        before_shutdown = "exit CFU";
      shutdown_seen = a.starts_with("/e bench web_mac_shutdown");
    }
    EXPECT_TRUE(shutdown_seen);
    EXPECT_EQ(before_shutdown, "exit CFU");

    // The local login (its account name is the secret part; a password, if
    // any, follows ":") is in no request. The program printed only the path
    // of the private page that holds it, read while the program ran.
    std::smatch m;
    // In localauth=user:pw the first group is "user" and the second ":pw", whose colon is cut off
    // below. A lone colon counts as no password.
    ASSERT_TRUE(std::regex_search(page, m, std::regex("localauth=([^:\"&\\s]+)(:[^\"&\\s]*)?")))
        << page;
    std::string const login = m[1];
    std::string const password =
        m[2].matched && m[2].length() > 1 ? m[2].str().substr(1) : std::string();
    ASSERT_GE(login.size(), 8u);
    EXPECT_EQ(p.output().find(login), std::string::npos) << p.output();
    for (auto const& r : reports.server.requests()) {
      EXPECT_EQ(r.raw.find(login), std::string::npos) << r.raw;
      // Searching for an empty string succeeds at position 0, so without this test a login with no
      // password would fail the check.
      if (!password.empty()) {
        EXPECT_EQ(r.raw.find(password), std::string::npos) << r.raw;
      }
    }

    log_capture log("general-store");
    // Opened after terminate() has reaped the child, so the program no longer has the file in use.
    general_store store(nullptr, log.logger(), dir.sub("data/store.dat"));
    stamp = store.get_string("installation_time", "");
    EXPECT_TRUE(std::regex_match(stamp, std::regex("\\d{8}T\\d{6}"))) << stamp;
  }
  {
    // A restart keeps the stamp.
    program p(dir, reports.server);
    std::size_t const startups = received("/e bench web_mac_startup").size();
    ASSERT_TRUE(
        wait_until([&] { return received("/e bench web_mac_startup").size() > startups; }, 120s));
    EXPECT_EQ(p.terminate(), 0) << p.output();
    log_capture log("general-store");
    general_store store(nullptr, log.logger(), dir.sub("data/store.dat"));
    EXPECT_EQ(store.get_string("installation_time", ""), stamp);
  }
}

}  // namespace
}  // namespace velmora::test
