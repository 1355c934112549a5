// The real program on a virtual display (Xvfb): it takes the instance, opens
// the web UI through a private page (no login on any command line), takes a
// later launch's magnet link, and stops in order on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/probe_process.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every process's command line that holds text.
std::vector<std::string> command_lines_with(std::string const& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto const& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(text) != std::string::npos) found.push_back(e.path().string() + ": " + cmd);
  }
  return found;
}

using ProgramTest = shell_env_test;

TEST_F(ProgramTest, OnADisplayItOpensAPrivatePageTakesLaterLaunchesAndStopsOnTerm) {
  probe_process xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                     sandbox().path(), env());
  auto display = xvfb.wait_line("");
  ASSERT_TRUE(display) << xvfb.stderr_text();

  // xdg-open stands in as a recorder of its arguments.
  std::string const bin = sandbox().sub("bin", true);
  std::string const opened = sandbox().sub("opened.txt");
  write_text(bin + "/xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened + "\"\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);

  auto program_env = env();
  program_env["DISPLAY"] = ":" + *display;
  program_env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
  program_env["VELMORA_DATA_DIR"] = sandbox().sub("appdata", true);
  program_env["VELMORA_DOWNLOADS_DIR"] = sandbox().sub("downloads", true);
  program_env["VELMORA_TEMP_DIR"] = sandbox().sub("tmp", true);
  program_env["VELMORA_LOG_FILE"] = sandbox().sub("vlweb.log");
  program_env["VELMORA_PORT"] = std::to_string(free_port());
  program_env["VELMORA_HOSTED_WEBUI_URL"] = "";
  program_env["ASAN_OPTIONS"] = "detect_leaks=0";

  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
  ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
  ASSERT_TRUE(program.wait_line("Open the web UI", 120s)) << program.stderr_text();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(opened); }, 60s));
  std::string const first = read_text(opened);
  EXPECT_TRUE(first.starts_with("file://" + env().at("XDG_RUNTIME_DIR") + "/velmora/webui-")) << first;
  EXPECT_EQ(first.find("localauth"), std::string::npos) << first;
  EXPECT_EQ(command_lines_with("localauth="), std::vector<std::string>{});

  probe_process second({VELMORA_PROGRAM, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
                       sandbox().path(), program_env);
  EXPECT_EQ(second.wait_exit(120s), 0) << second.stderr_text();
  EXPECT_TRUE(second.lines().empty());  // no core, no output of its own

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0);
  auto const prefs = nlohmann::json::parse(read_text(env().at("XDG_CONFIG_HOME") + "/velmora/defaults.json"));
  EXPECT_EQ(prefs.value("AppRunningFirstTime", true), false);
  // The private pages go with the program.
  for (auto const& e : std::filesystem::directory_iterator(env().at("XDG_RUNTIME_DIR") + "/velmora"))
    EXPECT_FALSE(e.path().filename().string().starts_with("webui-")) << e.path();
}

}  // namespace
}  // namespace velmora::test
