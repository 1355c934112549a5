// The crash writer in a real process that crashes: the report it leaves, and
// the next start sending it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/crash/crash_log_manager.hpp"
#include "app/crash/crash_report.hpp"
#include "app/shell/defaults_store.hpp"
#include "core/base/version.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Starts a probe program that installs the crash writer and dies by a real signal, since such a
// crash would take the test itself down. crash_probe waits until the probe is ready, sends a
// signal if asked, waits for the exit and then finds the report by process id. The tests read that
// report back with crash_info_of, compare two runs, or hand the folder to a crash_log_manager as
// the next start would.
std::vector<fs::path> reports_in(fs::path const& folder) {
  std::vector<fs::path> found;
  // With an error code a missing folder gives an empty list, so a probe that wrote nothing shows
  // up as a missing report and not as an exception.
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(folder, ec)) found.push_back(e.path());
  return found;
}

// The starting values stand for failure: -1 when no exit was seen, an empty path when no report
// was found.
struct crashed {
  int exit_code = -1;
  fs::path report;
};

// Runs the probe until it dies; the sanitizers leave the fatal signals to us.
crashed crash_probe(fs::path const& folder, std::string const& how, int send_signal = 0) {
  test::probe_process p({VELMORA_CRASH_PROBE, folder.string(), how}, fs::temp_directory_path(),
                        {{"ASAN_OPTIONS",
                          "handle_segv=0:handle_abort=0:handle_sigbus=0:"
                          "handle_sigill=0:handle_sigfpe=0:detect_leaks=0"}});
  crashed c;
  // The probe prints this after installing the writer. A signal sent earlier could kill it without
  // leaving a report.
  if (!p.wait_line("ready")) return c;
  if (send_signal != 0) ::kill(p.pid(), send_signal);
  // The folder is read after the exit, when the writer can no longer be at work on the file.
  auto const code = p.wait_exit();
  c.exit_code = code.value_or(-1);
  for (auto const& f : reports_in(folder)) {
    // Picks this run's report when the folder holds older ones. The underscore keeps process 42
    // from matching "_142.crash".
    if (f.filename().string().find("_" + std::to_string(p.pid()) + ".crash") != std::string::npos)
      c.report = f;
  }
  return c;
}

TEST(crash_writer, a_crash_leaves_a_report_that_says_where) {
  struct row {
    char const* how;
    int signal;  // what ends the probe
    int send;    // sent from outside, or 0
    char const* name;
  } const rows[] = {
      {"abort", SIGABRT, 0, "SIGABRT"},
      {"segv", SIGSEGV, 0, "SIGSEGV"},
      {"wait", SIGSEGV, SIGSEGV, "SIGSEGV"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.how);
    test::temp_dir dir;
    auto const folder = dir.path() / "Logs" / "DiagnosticReports";
    auto const c = crash_probe(folder, r.how, r.send);
    // A death by signal reads as 128 plus its number: 134 for SIGABRT (6) and 139 for SIGSEGV
    // (11).
    EXPECT_EQ(c.exit_code, 128 + r.signal);
    ASSERT_FALSE(c.report.empty()) << "no report in " << folder;
    EXPECT_EQ(c.report.filename().string().rfind("Velmora_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(c.report.c_str(), &st), 0);
    // The mask drops the file type bits. The report is readable and writable by its owner alone,
    // and its folder is closed to others too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    crash::crash_info info;
    ASSERT_EQ(crash::crash_info_of(c.report, info), crash::read_result::ok);
    EXPECT_EQ(info.identifier, std::string(version::bundle_id));
    EXPECT_EQ(info.version,
              std::string(version::text) + " (" + std::to_string(version::build_number) + ")");
    EXPECT_EQ(info.app_specific_info,
              std::vector<std::string>{"signal " + std::to_string(r.signal) + " (" + r.name + ")"});
    ASSERT_TRUE(info.time_stamp);
    auto const age = std::chrono::system_clock::now() - *info.time_stamp;
    // Ten minutes leave room for a slow run but still catch a time written in the wrong zone.
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));
    ASSERT_TRUE(info.where) << test::read_text(c.report);
    // The top frames may belong to a library, as when abort or pause was running; where must still
    // name the probe's own frame.
    EXPECT_EQ(info.where->rfind("crash_probe + ", 0), 0u) << *info.where;
  }
}

TEST(crash_writer, the_same_crash_says_the_same_where_in_every_run) {
  test::temp_dir dir;
  auto const folder = dir.path() / "reports";
  auto const a = crash_probe(folder, "segv");
  auto const b = crash_probe(folder, "segv");
  ASSERT_FALSE(a.report.empty());
  ASSERT_FALSE(b.report.empty());
  crash::crash_info ia, ib;
  ASSERT_EQ(crash::crash_info_of(a.report, ia), crash::read_result::ok);
  ASSERT_EQ(crash::crash_info_of(b.report, ib), crash::read_result::ok);
  ASSERT_TRUE(ia.where);
  // Load addresses can change from run to run. Were where to hold one, the same crash would get a
  // new key each time and be sent again.
  EXPECT_EQ(ia.where, ib.where);
}

TEST(crash_writer, the_next_start_sends_the_report_once) {
  test::temp_dir dir;
  test::scoped_config cfg(dir);
  auto const folder = dir.path() / "Logs" / "DiagnosticReports";
  auto const c = crash_probe(folder, "segv");
  ASSERT_FALSE(c.report.empty());
  // Taken before the scan, because the report has another name afterwards.
  auto const size = fs::file_size(c.report);

  test::loopback_http_server server;
  server.on("/upload", [&](test::recorded_request const&) {
    return test::http_reply::text(200, "{\"status\":\"" + std::to_string(size) + "\"}");
  });
  defaults_store defaults(dir.path() / "defaults.json");
  crash_log_manager m({.folder = folder,
                       .app_name = "Velmora",
                       .service_origin = server.origin(),
                       .build = std::to_string(version::build_number),
                       .defaults = &defaults,
                       .background = nullptr,
                       .upload = nullptr,
                       .log = [](std::string const&) {}});
  m.scan();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(crash::uploaded_name(c.report)); }));
  auto const reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/upload?cl=vlweb&ver=" + std::to_string(version::build_number) + "U");
  // The report now has its uploaded name, so a second scan must pass it over.
  m.scan();
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace velmora
