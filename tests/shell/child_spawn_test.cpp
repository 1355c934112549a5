// Child programs: a clean signal state whatever the parent blocks or
// ignores, reaped by the main loop; bounded runs.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "app/shell/child_spawn.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "app/shell/signal_watch.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::string status_field(pid_t pid, std::string const& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return {};
}

TEST(ChildSpawn, ChildrenStartWithAnEmptyMaskAndDefaultDispositionsAndAreReaped) {
  glib_main_loop loop;
  signal_watch watch([] {});  // blocks INT, TERM, HUP in this thread
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  pid_t const pid = spawn_reaped({"sleep", "60"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_GT(pid, 0);
  // posix_spawn returns once the child has exec'ed: its state is final.
  // The standard signals (1-31); the C library keeps two real-time ones of
  // its own out of reach.
  auto standard = [](std::string const& hex) {
    return std::stoull(hex, nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(standard(status_field(pid, "SigBlk")), 0u);
  EXPECT_EQ(standard(status_field(pid, "SigIgn")), 0u);
  ::kill(pid, SIGKILL);
  // The loop's watch collects it: no zombie is left.
  EXPECT_TRUE(loop.run_until(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 20s));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(spawn_reaped({"/no/such/program"}), -1);
}

TEST(ChildSpawn, RunAndWaitGivesTheExitStatusAndKillsAChildPastItsLimit) {
  EXPECT_EQ(run_and_wait({"true"}), 0);
  EXPECT_EQ(run_and_wait({"false"}), 1);
  EXPECT_EQ(run_and_wait({"/no/such/program"}), std::nullopt);
  EXPECT_EQ(run_and_wait({"sleep", "60"}, 50ms), std::nullopt);
}

}  // namespace
}  // namespace velmora::test
