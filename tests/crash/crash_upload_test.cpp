// Sending crash reports: each crash once, confirmed reports renamed, the
// request byte for byte, against a loopback crash service.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash/crash_log_manager.hpp"
#include "app/shell/defaults_store.hpp"
#include "net/http_error.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::http_reply;
using test::recorded_request;

// Runs crash_log_manager::scan over a folder of made-up reports and watches the requests a
// loopback server records, the file names left in the folder and the lines logged. Reports with
// the same text count as one crash, so tests vary the version or the where when they need
// different ones. Sending goes on after scan returns; the tests therefore wait for an effect, or
// call stop, before they count requests. What was already tried is remembered through the
// defaults_store, which a later manager can share.
std::string report(std::string const& version, std::string const& where,
                   std::string const& info = "signal 11 (SIGSEGV)") {
  return "Identifier:      com.velmora.vlweb\n"
         "Version:         " +
         version +
         "\n"
         "Date/Time:       2026-12-17 10:20:30.456 +00:00\n\n"
         "Application Specific Information:\n" +
         info +
         "\n"
         "Thread 0 Crashed:\n"
         "0   com.velmora.vlweb   0x0000000000001000 " +
         where + "\n";
}

// The service confirms a report by naming its size as a string.
http_reply confirm(recorded_request const& r) {
  // The report lies between the blank line that ends the part's headers and the closing boundary.
  // With the blank line at byte 130 and the boundary at byte 434, the size is 434 - 134 = 300.
  // Searching from the back finds the real closing boundary even if the report holds the same
  // text.
  auto const start = r.body.find("\r\n\r\n");
  auto const end = r.body.rfind("\r\n--boundary_xyz--");
  // A body without either marker is answered with size 0, which matches no report that has text.
  std::size_t const size =
      start == std::string::npos || end == std::string::npos ? 0 : end - (start + 4);
  return http_reply::text(200, nlohmann::json{{"status", std::to_string(size)}}.dump(),
                          "application/json");
}

// Gives each test its own reports folder, defaults file and server. The folder is made in the
// constructor, so put can write into it at once.
class crash_upload : public test::sandbox_test {
 protected:
  crash_upload() : defaults_(sandbox().path() / "defaults.json") {
    fs::create_directories(folder_);
  }

  // The options borrow defaults_ and capture this, so a manager built from them must not outlive
  // the fixture. The tests keep their managers local for that reason.
  crash_log_manager::options options() {
    return {.folder = folder_,
            .app_name = "Velmora",
            .service_origin = server_.origin(),
            .build = "6261",
            .defaults = &defaults_,
            .background = nullptr,
            .upload = nullptr,
            .log = [this](std::string const& line) {
              std::lock_guard lock(mutex_);
              log_.push_back(line);
            }};
  }
  fs::path put(std::string const& name, std::string const& text) {
    test::write_text(folder_ / name, text);
    return folder_ / name;
  }
  // Takes mutex_ itself, so it must not be called with the lock held; std::mutex is not recursive.
  bool logged(std::string const& line) {
    std::lock_guard lock(mutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // The lock is released between two looks, which lets the manager add its line meanwhile.
  bool wait_logged(std::string const& line) {
    return test::wait_until([&] { return logged(line); });
  }

  fs::path const folder_ = sandbox().path() / "Logs" / "DiagnosticReports";
  defaults_store defaults_;
  test::loopback_http_server server_;
  std::mutex mutex_;  // guards log_
  std::vector<std::string> log_;
};

TEST_F(crash_upload, a_report_is_sent_as_a_form_and_renamed_once_confirmed) {
  server_.on("/upload", confirm);
  auto const text = report("1.5.0 (6261)", "velmora + 61");
  auto const path = put("Velmora_2026-12-17-102030_42.crash", text);
  crash_log_manager m(options());
  m.scan();
  // The new name appears only after the reply has confirmed the size, so the request is already
  // recorded when the wait ends.
  ASSERT_TRUE(test::wait_until(
      [&] { return fs::exists(folder_ / "Velmora_2026-12-17-102030_42.uploaded.crash"); }));
  EXPECT_FALSE(fs::exists(path));
  auto const reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The build is the part of the version in parentheses, followed by "U": "1.5.0 (6261)" gives
  // "6261U".
  EXPECT_EQ(reqs[0].target, "/upload?cl=vlweb&ver=6261U");
  EXPECT_EQ(reqs[0].header("Content-Type"), "multipart/form-data; boundary=boundary_xyz");
  // The length covers the whole form, boundaries and part headers included, not just the report.
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_EQ(reqs[0].body,
            "--boundary_xyz\r\n"
            "Content-Disposition: form-data; name=\"dfn\"; "
            "filename=\"Velmora_2026-12-17-102030_42.crash.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n" +
                text + "\r\n--boundary_xyz--\r\n");
}

TEST_F(crash_upload, what_is_sent_and_what_is_not) {
  // Replies the service may give, and what each does to the report.
  struct row {
    char const* name;
    std::string text;
    std::function<http_reply(recorded_request const&)> reply;
    char const* expected_target;  // nullptr: nothing sent
    bool renamed;
  };
  // One byte over the limit: 4,194,305 bytes.
  std::string const large(4 * 1024 * 1024 + 1, 'x');
  std::vector<row> const rows = {
      {"a", report("1.5.0 (6261)", "main + 61"), confirm, "/upload?cl=vlweb&ver=6261U", true},
      {"b", report("1.5.0", "b + 1"), confirm, "/upload?cl=vlweb&ver=1.5.0U", true},
      // Not UTF-8: sent with the placeholder build.
      {"c", "Version: 1.5.0 (6261)\n\xff\xfe\n", confirm, "/upload?cl=vlweb&ver=unknownU", true},
      // "status" as a number, another size, not JSON: sent, kept.
      {"d", report("1.5.0 (1)", "d + 1"),
       [](recorded_request const&) { return http_reply::text(200, "{\"status\": 1234}"); },
       "/upload?cl=vlweb&ver=1U", false},
      {"e", report("1.5.0 (2)", "e + 1"),
       [](recorded_request const&) { return http_reply::text(200, "{\"status\": \"1\"}"); },
       "/upload?cl=vlweb&ver=2U", false},
      {"f", report("1.5.0 (3)", "f + 1"),
       [](recorded_request const&) { return http_reply::text(200, "<html>"); },
       "/upload?cl=vlweb&ver=3U", false},
      // Over 4 MiB: not read, not sent.
      {"g", large, confirm, nullptr, false},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    test::temp_dir dir;
    test::loopback_http_server server;
    server.on("/upload", r.reply);
    // A store, folder and server for each row keep the crashes remembered in one row from changing
    // the next.
    defaults_store defaults(dir.path() / "defaults.json");
    auto const path = dir.path() / (std::string("Velmora_") + r.name + ".crash");
    test::write_text(path, r.text);
    auto o = options();
    o.folder = dir.path();
    o.service_origin = server.origin();
    o.defaults = &defaults;
    crash_log_manager m(o);
    m.scan();
    if (r.expected_target == nullptr) {
      // Stopping joins the transfer thread, so no request can still arrive after the count is
      // read.
      m.stop();
      EXPECT_EQ(server.request_count(), 0u);
      EXPECT_TRUE(fs::exists(path));
      continue;
    }
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(server.requests()[0].target, r.expected_target);
    if (r.renamed) {
      // The new name is then checked without a wait, which relies on the report being moved in one
      // rename.
      EXPECT_TRUE(test::wait_until([&] { return !fs::exists(path); }));
      EXPECT_TRUE(fs::exists(dir.path() / (std::string("Velmora_") + r.name + ".uploaded.crash")));
    } else {
      // The reply has been read once the transfer thread is joined.
      m.stop();
      EXPECT_TRUE(fs::exists(path));
    }
  }
}

TEST_F(crash_upload, one_crash_is_sent_once_and_its_repeats_renamed_unsent) {
  server_.on("/upload", confirm);
  // The first two are the same crash. The other three must be passed over: one already has the
  // uploaded name, one belongs to another program name and one has another extension.
  put("Velmora_1.crash", report("1.5.0 (6261)", "velmora + 61"));
  put("Velmora_2.crash", report("1.5.0 (6261)", "velmora + 61"));
  put("Velmora_3.uploaded.crash", report("1.5.0 (6261)", "other + 1"));
  put("Other_4.crash", report("1.5.0 (6261)", "other + 2"));
  put("Velmora_5.txt", report("1.5.0 (6261)", "other + 3"));
  crash_log_manager m(options());
  m.scan();
  ASSERT_TRUE(test::wait_until([&] {
    return fs::exists(folder_ / "Velmora_1.uploaded.crash") &&
           fs::exists(folder_ / "Velmora_2.uploaded.crash");
  }));
  m.stop();
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(logged("already uploaded \"Velmora_3.uploaded.crash\""));
  // The order in which a folder lists its files is not fixed, so either of the two may be sent
  // first and the other be named as the repeat.
  EXPECT_TRUE(logged("already uploaded {similar to} \"Velmora_1.crash\"") ||
              logged("already uploaded {similar to} \"Velmora_2.crash\""));
  EXPECT_TRUE(fs::exists(folder_ / "Other_4.crash"));
  EXPECT_TRUE(fs::exists(folder_ / "Velmora_5.txt"));
}

TEST_F(crash_upload, a_failed_send_is_remembered_and_not_repeated) {
  // Nothing listens at this origin: the connection is refused.
  std::uint16_t port = 0;
  {
    test::loopback_http_server gone;
    // The server has a port of its own while it lives; leaving the block closes it and keeps just
    // the number.
    port = gone.port();
  }
  auto o = options();
  o.service_origin = "http://127.0.0.1:" + std::to_string(port);
  auto const path = put("Velmora_1.crash", report("1.5.0 (6261)", "velmora + 61"));
  {
    // The block ends this manager before the next one is made, as between two runs of the program.
    crash_log_manager m(o);
    m.scan();
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mutex_);
      // Only the start of the line is compared, since the text after it comes from the system's
      // error.
      return std::any_of(log_.begin(), log_.end(),
                         [](auto const& l) { return l.rfind("NSURLSession error: ", 0) == 0; });
    }));
  }
  // A failed send must leave the report under its old name.
  EXPECT_TRUE(fs::exists(path));
  // The next launch recognises the crash and renames it without sending.
  server_.on("/upload", confirm);
  // These options point at the same defaults_, which is how the second manager knows the crash.
  crash_log_manager next(options());
  next.scan();
  // No wait is needed: a known crash is renamed within scan itself.
  EXPECT_TRUE(fs::exists(folder_ / "Velmora_1.uploaded.crash"));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(crash_upload, hosts_off_loopback_are_refused_in_loopback_mode) {
  auto o = options();
  o.service_origin = "http://192.0.2.1:9";
  put("Velmora_1.crash", report("1.5.0 (6261)", "velmora + 61"));
  crash_log_manager m(o);
  m.scan();
  // The error must be the program's own refusal of the address, not a failed or timed-out
  // connection.
  EXPECT_TRUE(
      wait_logged("NSURLSession error: " + make_error_code(net::errc::address_refused).message()));
}

TEST_F(crash_upload, a_stopped_manager_sends_nothing_more) {
  server_.on("/upload", http_reply::stalled());
  server_.set_stall_limit(std::chrono::seconds(30));
  put("Velmora_1.crash", report("1.5.0 (6261)", "velmora + 61"));
  crash_log_manager m(options());
  m.scan();
  // Makes sure that stop meets a transfer in progress and not one that has yet to begin.
  ASSERT_TRUE(server_.wait_for_requests(1));
  m.stop();  // returns without waiting for the stalled reply
  // Another build and another where make this a new crash. As a repeat it would go unsent anyway,
  // and the count would prove nothing about stop.
  put("Velmora_2.crash", report("1.5.0 (6262)", "velmora + 62"));
  m.scan();
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace velmora
