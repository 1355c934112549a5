/*
 * Runs the update check against a loopback server and looks at what reaches the core and what is
 * logged. Each check gets a shared update_receiver that passes a good reply on to recording_core.
 * The check keeps its reference until it has ended, so the tests wait for a use count of one
 * before they read the log or the recorded objects. The log and the core are shared by all rows of
 * the table test, which therefore compares only what each check added.
 */
#include <gtest/gtest.h>

#include <latch>

#include "net/io_thread.hpp"
#include "telemetry/update/check_for_update.hpp"
#include "tests/net/client_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::http_reply;
using test::recorded_request;
using test::wait_until;

// The core's side: records each "features" object; may throw.
class recording_core final : public update_interface {
 public:
  void on_update_row(std::string const&, std::string const&, bool) override { ++rows; }
  void on_feed_config(nlohmann::json const& config) override {
    // Thrown before anything is recorded, so a refused object never shows up in seen().
    if (config.contains("throw")) throw std::runtime_error("store refused");
    std::lock_guard lock(mutex);
    configs.push_back(config);
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<nlohmann::json> seen() {
    std::lock_guard lock(mutex);
    return configs;
  }
  std::atomic<int> rows{0};

 private:
  std::mutex mutex;  // guards configs
  std::vector<nlohmann::json> configs;
};

class feed_check_test : public ::testing::Test {
 protected:
  // Runs one check against `url` and waits until it has ended (the check
  // holds the receiver until then).
  void check(std::string const& url, std::chrono::milliseconds timeout = 5s) {
    auto receiver = std::make_shared<update_receiver>(&core_);
    start_check_for_update(io_.context(), net::resolver::create(), log_.logger(), receiver,
                           {.url = url, .timeout = timeout, .loopback_only = true});
    // One reference left means that only the local one remains. The 20s outlast the longest time
    // out passed in, 10s, so a check that runs out its own time is still seen to end.
    ASSERT_TRUE(wait_until([&] { return receiver.use_count() == 1; }, 20s));
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto l : log_.lines()) {
      if (l.ends_with('\n')) l.pop_back();
      out.push_back(l);
    }
    return out;
  }

  recording_core core_;
  test::log_capture log_{"check-for-update"};
  test::loopback_http_server server_;
  // Declared last and so destroyed first: its thread ends before the server, the log and the core
  // that a check uses.
  net::io_thread io_;
};

TEST_F(feed_check_test, replies_good_and_bad) {
  using net::testing::gzip;
  http_reply closing = http_reply::text(200, R"({"features":{"/wallet/sample_percent":5}})");
  closing.frame = http_reply::framing::close;
  http_reply zipped = http_reply::text(200, gzip(R"({"features":{"/ga/sample_percent_fine":7}})"));
  zipped.headers.emplace_back("Content-Encoding", "gzip");
  // One byte above 2 MiB once unpacked, but small on the wire, so the size limit has to count the
  // unpacked bytes.
  http_reply zipped_big = http_reply::text(200, gzip(std::string(2 * 1024 * 1024 + 1, ' ')));
  zipped_big.headers.emplace_back("Content-Encoding", "gzip");
  // Six redirects in a row, /r0 to /r6, which must end as too many.
  for (int i = 0; i < 6; ++i)
    server_.on("/r" + std::to_string(i), http_reply::redirect(302, "/r" + std::to_string(i + 1)));
  server_.on("/stall", http_reply::stalled());
  std::error_code const too_large = net::errc::too_large, redirects = net::errc::too_many_redirects,
                        timed_out = net::errc::timed_out;

  struct row {
    char const* path;
    // Empty when the route was already set up above, as for the redirects and the stalled reply.
    std::optional<http_reply> reply;
    // Each entry is only the beginning of a line, so the rest of a long parser message can vary.
    std::vector<std::string> logged;
    std::vector<nlohmann::json> delivered;
  };
  // An empty body, JSON that is no object, and a "features" that is missing or not an object are
  // passed over without a word. Broken JSON, a comment in it or a core that throws gives one error
  // line, and the rows after it still run.
  std::vector<row> rows = {
      {"/empty", http_reply::text(200, ""), {}, {}},
      {"/array", http_reply::text(200, "[1,2]"), {}, {}},
      {"/none", http_reply::text(200, R"({"other":{}})"), {}, {}},
      {"/string", http_reply::text(200, R"({"features":"x"})"), {}, {}},
      {"/list", http_reply::text(200, R"({"features":[1]})"), {}, {}},
      {"/closing", closing, {}, {{{"/wallet/sample_percent", 5}}}},
      {"/gzip", zipped, {}, {{{"/ga/sample_percent_fine", 7}}}},
      {"/missing", http_reply::text(404, "no"), {"error on_update_reply - status code: 404"}, {}},
      {"/brace",
       http_reply::text(200, "{"),
       {"error Exception processing reply: [json.exception.parse_error.101] parse error at line 1, "
        "column 2: "
        "syntax error while parsing object key - unexpected end of input; expected string literal"},
       {}},
      {"/comment",
       http_reply::text(200, R"({"features":{}} /* no */)"),
       {"error Exception processing reply: "},
       {}},
      {"/throws",
       http_reply::text(200, R"({"features":{"throw":1}})"),
       {"error Exception processing reply: store refused"},
       {}},
      {"/big",
       http_reply::huge(2 * 1024 * 1024 + 1),
       {"error on_update_reply - " + too_large.message()},
       {}},
      {"/gzip-big", zipped_big, {"error on_update_reply - " + too_large.message()}, {}},
      {"/r0", std::nullopt, {"error on_update_reply - " + redirects.message()}, {}},
      {"/stall", std::nullopt, {"error on_update_reply - " + timed_out.message()}, {}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    if (r.reply) server_.on(r.path, *r.reply);
    std::size_t const log_before = lines().size(), seen_before = core_.seen().size();
    // Only the stalled row is meant to run out of time; the others get 10s so that a slow machine
    // does not fail them.
    check(server_.url(r.path), std::string_view(r.path) == "/stall" ? 300ms : 10s);
    auto const all = lines();
    std::vector<std::string> logged(all.begin() + static_cast<std::ptrdiff_t>(log_before),
                                    all.end());
    // Stops here on a difference in length, because the loop below indexes both lists with the
    // same number.
    ASSERT_EQ(logged.size(), r.logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i)
      EXPECT_TRUE(logged[i].starts_with(r.logged[i])) << logged[i];
    auto const seen = core_.seen();
    EXPECT_EQ(std::vector<nlohmann::json>(seen.begin() + static_cast<std::ptrdiff_t>(seen_before),
                                          seen.end()),
              r.delivered);
  }
  EXPECT_EQ(core_.rows, 0);

  // The request itself.
  auto const first = server_.requests().at(0);
  EXPECT_EQ(first.raw, "GET /empty HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                           "\r\nUser-Agent: velmora_web/user-agent\r\nAccept-Encoding: gzip\r\n"
                           "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(feed_check_test, an_address_that_is_off_or_off_loopback_sends_nothing) {
  // Text that is no URL gets a message of its own. The second address is well formed but not on
  // loopback, and ends as a refused address instead.
  check("no such address");
  check("https://www.example.com/update/update.json");
  std::error_code const refused = net::errc::address_refused;
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "error update feed address (VELMORA_UPDATE_FEED_URL) is malformed; the check is off",
          "error on_update_reply - " + refused.message()}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(feed_check_test, a_reply_held_past_the_core_stop_reaches_nothing) {
  std::latch release(1);
  server_.on("/update/update.json", [&](recorded_request const&) {
    // Keeps the reply back until the receiver has been cleared, so it is certain to come too late.
    release.wait();
    return http_reply::text(200, R"({"features":{"/wallet/swarm_percent":3}})");
  });
  auto receiver = std::make_shared<update_receiver>(&core_);
  start_check_for_update(io_.context(), net::resolver::create(), log_.logger(), receiver,
                         {.url = server_.url("/update/update.json"), .loopback_only = true});
  // The check has to be waiting for its answer before the clear; otherwise this would not be the
  // case of a reply in flight.
  ASSERT_TRUE(server_.wait_for_requests(1));
  receiver->clear();  // what the core's stop does
  // Must follow the clear: the other way round, the reply could still reach the core.
  release.count_down();
  ASSERT_TRUE(wait_until([&] { return receiver.use_count() == 1; }, 20s));
  // The held body has a good "features" object, so only the cleared receiver can have kept it
  // away.
  EXPECT_TRUE(core_.seen().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"debug on_update_reply - the core has stopped"}));
}

}  // namespace
}  // namespace velmora
