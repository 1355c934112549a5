// Notifications against a fake notification server of our own on a private
// session bus (dbus-daemon started by the test): one reused notification,
// escaping by the server's capabilities, closing, and a log line when no
// server is there.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/shell/notification_handler.hpp"
#include "tests/support/fake_notification_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

TEST(Notifications, OneReusedNotificationEscapedForMarkupServersAndClosedByClear) {
  private_session_bus();
  {
    fake_notification_server server(true);
    ASSERT_TRUE(server.owned());
    notification_handler notes(nullptr);
    std::vector<std::jthread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] { notes.post("T" + std::to_string(t), "m", "cat", ""); });
    }
    posters.clear();  // joined
    auto notified = [&](std::string const& summary) {
      for (auto const& c : server.calls()) {
        if (c.method == "Notify" && c.summary == summary) return true;
      }
      return false;
    };
    // Shown, then a later one: the same notification, replaced.
    ASSERT_TRUE(wait_until([&] { return !server.calls().empty(); }, 20s));
    notes.post("last", "a & <b>", "cat", "L<1>");
    ASSERT_TRUE(wait_until([&] { return notified("last"); }, 20s));
    auto calls = server.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().id, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].id, calls.front().answered);
    EXPECT_EQ(calls.back().body, "L&lt;1&gt;\na &amp; &lt;b&gt;");
    notes.clear();
    ASSERT_TRUE(wait_until([&] { return server.calls().back().method == "Close"; }, 20s));
    EXPECT_EQ(server.calls().back().id, calls.front().answered);
  }
  {
    fake_notification_server server(false);
    ASSERT_TRUE(server.owned());
    notification_handler notes(nullptr);
    notes.post("plain", "a & <b>", "cat", "L<1>");
    ASSERT_TRUE(wait_until([&] { return !server.calls().empty(); }, 20s));
    EXPECT_EQ(server.calls().at(0).body, "L<1>\na & <b>");
    EXPECT_EQ(server.calls().at(0).id, 0u);
  }
  // No server on the bus: a log line.
  log_capture log("Shell");
  notification_handler notes(log.logger());
  notes.post("Torrent Added", "x", "cat", "");
  EXPECT_TRUE(wait_until([&] { return log.count_containing("Torrent Added: x") == 1; }, 20s));
}

}  // namespace
}  // namespace velmora::test
