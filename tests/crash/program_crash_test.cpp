// The real program, with its own HOME and XDG folders and no display: a
// SIGSEGV sent to it leaves a report in the data folder, and the next start
// sends that report once to the crash service (a loopback fake) and renames
// it ".uploaded.crash".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/version.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/fake_release.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reports folder's files, by name.
std::vector<std::string> report_files(std::string const& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a frame line ("<n>  <module>   0x<address> ...") names module. The
// index is padded to four columns, so frames from 10 on have one space less
// before the module: the signal may land deep in a library's frames.
bool has_frame_of(std::string const& report, std::string_view module) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string index, name, address;
    if (words >> index >> name >> address && name == module && address.starts_with("0x") &&
        std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

using program_crash_test = shell_env_test;

TEST_F(program_crash_test, a_segv_leaves_a_report_that_the_next_start_uploads_once) {
  fake_release_service crash_service(nullptr);
  auto program_env = env();
  std::string const data = sandbox().sub("appdata", true);
  program_env["VELMORA_DATA_DIR"] = data;
  program_env["VELMORA_DOWNLOADS_DIR"] = sandbox().sub("downloads", true);
  program_env["VELMORA_TEMP_DIR"] = sandbox().sub("tmp", true);
  program_env["VELMORA_LOG_FILE"] = sandbox().sub("vlweb.log");
  program_env["VELMORA_HOSTED_WEBUI_URL"] = "";
  program_env["VELMORA_CRASH_URL"] = crash_service.origin();
  program_env["DISPLAY"] = "";
  program_env["WAYLAND_DISPLAY"] = "";
  // The sanitizers keep their hands off the fatal signals, as in a release
  // build, so the program's own crash writer has them.
  program_env["ASAN_OPTIONS"] =
      "detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
  std::string const reports = data + "/Logs/DiagnosticReports";

  {
    program_env["VELMORA_PORT"] = std::to_string(free_port());
    probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
    ASSERT_TRUE(program.wait_line("Web UI page: ", 120s)) << program.stderr_text();
    ::kill(program.pid(), SIGSEGV);
    EXPECT_EQ(program.wait_exit(120s), 128 + SIGSEGV) << program.stderr_text();
  }
  auto const after_crash = report_files(reports);
  ASSERT_EQ(after_crash.size(), 1u);
  std::string const name = after_crash[0];
  EXPECT_TRUE(name.starts_with("Velmora_") && name.ends_with(".crash")) << name;
  std::string const text = read_text(reports + "/" + name);
  EXPECT_NE(text.find("signal 11 (SIGSEGV)"), std::string::npos) << text;
  auto const identifier_at = text.find("\nIdentifier:");
  ASSERT_NE(identifier_at, std::string::npos) << text;
  std::string const identifier_line =
      text.substr(identifier_at + 1, text.find('\n', identifier_at + 1) - identifier_at - 1);
  EXPECT_TRUE(identifier_line.ends_with(" " + std::string(version::bundle_id))) << identifier_line;
  // The frames of the interrupted program name it by the identifier.
  EXPECT_TRUE(has_frame_of(text, version::bundle_id)) << text;
  EXPECT_EQ(crash_service.reports().size(), 0u) << "nothing is sent before the next start";

  {
    program_env["VELMORA_PORT"] = std::to_string(free_port());
    probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
    ASSERT_TRUE(program.wait_line("Web UI page: ", 120s)) << program.stderr_text();
    std::string const uploaded = name.substr(0, name.size() - 6) + ".uploaded.crash";
    EXPECT_TRUE(wait_until(
        [&] { return report_files(reports) == std::vector<std::string>{uploaded}; }, 60s))
        << "waited for the report renamed " << uploaded;
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
    EXPECT_EQ(program.wait_exit(120s), 0);
  }
  auto const sent = crash_service.reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "cl=vlweb&ver=" + std::to_string(version::build_number) + "U");
  EXPECT_EQ(sent[0].name, name + ".txt");
  EXPECT_EQ(sent[0].text, text);
}

}  // namespace
}  // namespace velmora::test
