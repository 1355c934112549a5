// A launch of the shell without the core, for the shell's tests: takes the
// instance or hands its arguments over, like the program. As the instance it
// prints "primary", then one line per hand-over ("items <JSON>" and
// "open <JSON>" with what would be opened), and stops on the first signal.
// Environment: VELMORA_PROBE_EXIT_AT_ONCE=1 exits at once;
// VELMORA_PROBE_DEFAULTS_KEYS=<prefix> only writes 100
// preference keys; VELMORA_PROBE_HANG_ON_STOP=1 hangs after "stopping" (a second
// signal must end it); VELMORA_PROBE_EXEC_SELF=1 makes the instance replace
// itself with a fresh copy of this program once it holds the lock.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/defaults_store.hpp"
#include "app/shell/launch.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "app/shell/handover_message.hpp"
#include "app/shell/signal_watch.hpp"

namespace {

void say(std::string const& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  // The baseline of the hand-over benchmark: loaded, then gone.
  if (std::getenv("VELMORA_PROBE_EXIT_AT_ONCE") != nullptr) return 0;
  // A writer of preferences: 100 keys "<prefix>0".."<prefix>99", then exit.
  if (char const* prefix = std::getenv("VELMORA_PROBE_DEFAULTS_KEYS")) {
    auto store = velmora::defaults_store::shared();
    for (int i = 0; i < 100; ++i) {
      if (!store.set(prefix + std::to_string(i), i)) return 1;
    }
    return 0;
  }
  auto cmd = velmora::parse_command_line(
      std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (!cmd) {
    std::fputs(velmora::usage_text, stderr);
    return 2;
  }
  velmora::glib_main_loop loop;
  velmora::signal_watch signals([&loop] { loop.quit(); });
  auto started = velmora::begin_launch(*cmd);
  if (started.exit_code) return *started.exit_code;
  auto const& folder = started.folder;
  if (char const* e = std::getenv("VELMORA_PROBE_EXEC_SELF"); e != nullptr && *e == '1') {
    ::unsetenv("VELMORA_PROBE_EXEC_SELF");
    say("exec");
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  velmora::handover_server server(folder, [&loop](std::vector<std::string> handed) {
    loop.post([handed = std::move(handed)] {
      nlohmann::json opened = nlohmann::json::array();
      for (auto const& i : handed) opened.push_back(velmora::item_to_open(i).value_or("-"));
      say("items " + nlohmann::json(handed).dump());
      say("open " + opened.dump());
    });
  });
  say("primary");
  loop.run();
  say("stopping");
  if (char const* e = std::getenv("VELMORA_PROBE_HANG_ON_STOP"); e != nullptr && *e == '1') {
    for (;;) ::pause();
  }
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "probe: %s\n", e.what());
    return 1;
  }
}
