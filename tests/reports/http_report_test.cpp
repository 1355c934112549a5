/*
 * Checks http_report over a real loopback connection: the bytes of its requests, the one error
 * line per failure, its queue, its stop and its periodic ticks. Sends go out one at a time through
 * the io thread, and unfinished work keeps the reporter alive. Tests therefore drop their own
 * reference and wait for a weak one to expire before they read the log and the server's requests.
 * The periodic tests pass in a tick_log as payload factory and use it to count ticks, including
 * those that must not come.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <latch>

#include "net/io_thread.hpp"
#include "telemetry/reports/http_report.hpp"
#include "telemetry/reports/report_payloads.hpp"
#include "telemetry/reports/report_platform.hpp"
#include "tests/net/client_test_support.hpp"
#include "tests/reports/report_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::http_reply;
using test::log_capture;
using test::loopback_http_server;
using test::recorded_request;
using test::wait_until;

// A payload with fixed parts.
class plain_payload final : public http_report_payload {
 public:
  plain_payload(std::string method, std::string url, std::string body = {})
      : method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}
  std::string body() override { return body_; }
  std::string url() override { return url_; }
  char const* name() const override { return "plain"; }
  std::string_view method() const override { return method_; }
  void set_client_id(std::string const&) override {}

 private:
  std::string method_, url_, body_;
};

class http_report_test : public ::testing::Test {
 protected:
  // Shared ownership is needed because pending work holds the reporter too. The 5s are meant not
  // to run out; tests of the time out pass 300ms.
  std::shared_ptr<http_report> make(std::chrono::milliseconds timeout = 5s) {
    return http_report::create(io_.context(), net::resolver::create(), log_.logger(),
                               {.timeout = timeout, .loopback_only = true});
  }

  // Sends every payload, drops the reporter and waits until every reply has
  // been handled (each holds the reporter until then).
  void send_all(std::vector<std::unique_ptr<http_report_payload>> const& payloads,
                std::chrono::milliseconds timeout = 5s) {
    auto r = make(timeout);
    for (auto const& p : payloads) r->send(*p);
    std::weak_ptr<http_report> w = r;
    // Has to come before the wait: while this reference exists the weak one cannot expire.
    r.reset();
    ASSERT_TRUE(wait_until([&] { return w.expired(); }, 20s));
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    // Debug lines are left out, so the tests can compare the whole list of errors exactly.
    for (auto l : log_.lines()) {
      if (l.ends_with('\n')) l.pop_back();
      if (l.starts_with("error ")) out.push_back(l);
    }
    return out;
  }

  log_capture log_{"http_report"};
  loopback_http_server server_;
  net::io_thread io_;  // last: stopped first
};

TEST_F(http_report_test, requests_go_out_byte_for_byte) {
  auto const port = std::to_string(server_.port());
  std::string const host = "Host: 127.0.0.1:" + port + "\r\n";
  std::string const tail = "User-Agent: " + make_user_agent() + "\r\nAccept-Encoding: gzip\r\n";
  server_.otherwise([](recorded_request const&) { return http_reply::text(200, "ok"); });

  // An array has no named members to put into an event body, so building the body of the second
  // ping fails.
  nlohmann::json const array_body = nlohmann::json::array({1, 2});
  std::vector<std::unique_ptr<http_report_payload>> payloads;
  payloads.push_back(std::make_unique<bench_ping_payload>(server_.url("/e?i=4103"), "web_mac_x",
                                                          nlohmann::json{{"action", "go"}}));
  payloads.push_back(
      std::make_unique<bench_ping_payload>(server_.url("/e?i=65"), "web_mac_y", array_body));
  payloads.push_back(
      std::make_unique<cfu_legacy_payload>(server_.url("/checkupdate.php"), "", "L1"));
  // The id has a separator in it and the label a line break. Sent raw, "c&d=e" would begin a new
  // parameter; it must go out as c%26d%3De.
  payloads.push_back(std::make_unique<ga_payload>(
      server_.url("/collect"), "UA-1-1", "c&d=e", 50,
      ga_payload::event{
          .kind = 0, .category = "cat", .action = "act", .label = "a b\r\nX: y", .value = 0}));
  // The send builds the body again, so the comparison below also relies on body() giving the same
  // text twice.
  std::string const bench_body = payloads[0]->body();
  std::string const ga_body = payloads[3]->body();
  send_all(payloads);

  // Keyed by the full target, because the two pings differ only in their query.
  std::map<std::string, std::string> raw;
  for (auto const& r : server_.requests()) raw[r.target] = r.raw;
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw["/e?i=4103"], "POST /e?i=4103 HTTP/1.1\r\n" + host + tail +
                                  "Content-Length: " + std::to_string(bench_body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + bench_body);
  // A body that cannot be built goes empty, still with its length.
  EXPECT_EQ(raw["/e?i=65"], "POST /e?i=65 HTTP/1.1\r\n" + host + tail +
                                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The empty client id leaves h out of the query altogether, while the second id goes out as iid.
  std::string const cfu_target =
      "/checkupdate.php?cl=vlweb_mac&iid=L1&osv=" + percent_encode(macos_product_version()) +
      "&prodv=1.5.0.6261&v=44046453";
  EXPECT_EQ(raw[cfu_target], "GET " + cfu_target + " HTTP/1.1\r\n" + host + tail +
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // No Content-Type; every reserved byte of a value encoded, so each stays one parameter.
  EXPECT_EQ(
      ga_body,
      "an=vlweb&av=1.5.0.6261&cid=c%26d%3De&ea=act&ec=cat&el=a%20b%0D%0AX%3A%20y&ev=1&ni=1&sf=50"
      "&t=event&tid=UA-1-1&v=1");
  EXPECT_EQ(raw["/collect"], "POST /collect HTTP/1.1\r\n" + host + tail +
                                 "Content-Length: " + std::to_string(ga_body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + ga_body);
  EXPECT_TRUE(errors().empty());
}

TEST_F(http_report_test, replies_and_failures_are_logged_once_each) {
  using net::testing::gzip;
  struct row {
    char const* path;
    std::optional<http_reply> reply;  // none: the route is set up below
    std::string expected;             // the error line, "" for none
  };
  // Adds redirects from number 0 up to number `hops`. The last target gets no route here:
  // chain("/five", 5) ends at /five5, which the caller has to answer.
  auto chain = [this](std::string const& from, int hops) {
    for (int i = 0; i < hops; ++i)
      server_.on(from + std::to_string(i), http_reply::redirect(302, from + std::to_string(i + 1)));
  };
  chain("/five", 5);
  server_.on("/five5", http_reply::text(200, "end"));
  // One hop more than the chain above. Five redirects are followed to their end without an error,
  // and the sixth is the one refused.
  chain("/six", 6);
  http_reply zipped = http_reply::text(200, gzip("{\"ok\":1}"));
  zipped.headers.emplace_back("Content-Encoding", "gzip");
  // Passes 2 MiB only after unpacking, and must fail just like the plain reply that is too big.
  http_reply zipped_big = http_reply::text(200, gzip(std::string(2 * 1024 * 1024 + 1, 'a')));
  zipped_big.headers.emplace_back("Content-Encoding", "gzip");
  std::error_code const too_large = net::errc::too_large, redirects = net::errc::too_many_redirects;
  // A failed exchange is logged with the code's number and its text. An HTTP status such as 404
  // has a form of its own and does not go through here.
  auto line = [](std::error_code ec) {
    return "error http_report - " + std::to_string(ec.value()) + " " + ec.message();
  };
  std::vector<row> rows = {
      {"/ok", http_reply::text(200, "fine"), ""},
      {"/gzip", zipped, ""},
      {"/missing", http_reply::text(404, "no"), "error http_report - status code: 404"},
      {"/big", http_reply::huge(2 * 1024 * 1024 + 1), line(too_large)},
      {"/gzip-big", zipped_big, line(too_large)},
      {"/five0", std::nullopt, ""},
      {"/six0", std::nullopt, line(redirects)},
  };
  std::vector<std::unique_ptr<http_report_payload>> payloads;
  for (auto const& r : rows) {
    if (r.reply) server_.on(r.path, *r.reply);
    payloads.push_back(std::make_unique<plain_payload>("POST", server_.url(r.path)));
  }
  send_all(payloads);

  std::vector<std::string> expected;
  for (auto const& r : rows)
    if (!r.expected.empty()) expected.push_back(r.expected);
  auto got = errors();
  // Sorted on both sides: this test is about which errors come and how often, not about their
  // order.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST_F(http_report_test, time_out_refused_port_and_hosts_off_loopback) {
  // Far longer than the 300ms the client allows, so it is the client that gives up first.
  server_.set_stall_limit(20s);
  server_.on("/stall", http_reply::stalled());
  std::uint16_t closed_port = 0;
  {
    // Opened only to learn a port number. Once it is gone nothing listens there, and a connection
    // is refused.
    loopback_http_server gone;
    closed_port = gone.port();
  }
  std::vector<std::unique_ptr<http_report_payload>> payloads;
  payloads.push_back(std::make_unique<plain_payload>("GET", server_.url("/stall")));
  payloads.push_back(std::make_unique<plain_payload>(
      "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  payloads.push_back(std::make_unique<plain_payload>("GET", "http://example.com/checkupdate.php"));
  payloads.push_back(std::make_unique<plain_payload>("GET", ""));  // an endpoint that is off
  send_all(payloads, 300ms);

  std::error_code const timed_out = net::errc::timed_out, refused = net::errc::address_refused;
  std::error_code const conn_refused = std::make_error_code(std::errc::connection_refused);
  auto got = errors();
  std::vector<std::string> expected;
  // Three errors for four sends, because the empty address is skipped without a line.
  for (auto ec : {timed_out, conn_refused, refused})
    expected.push_back("error http_report - " + std::to_string(ec.value()) + " " + ec.message());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(server_.request_count(), 1u);  // only the stalled one reached a server
}

// The paths the server saw, in the order the requests arrived.
std::vector<std::string> arrived_paths(loopback_http_server const& server) {
  std::vector<std::string> out;
  for (auto const& r : server.requests()) out.push_back(r.path());
  return out;
}

TEST_F(http_report_test, sends_go_out_one_at_a_time_in_the_order_made) {
  // The first answer is slow: it waits for a second request to arrive, for
  // a second at most, and notes whether one did while it was unanswered.
  std::atomic<bool> overlapped{false};
  server_.on("/slow", [&](recorded_request const&) {
    // The slow request itself is the first of the two, so a count of two means that another one
    // has overtaken its answer. When sends keep their order this waits out the full second.
    if (server_.wait_for_requests(2, 1s)) overlapped = true;
    return http_reply::text(200, "late");
  });
  server_.on("/missing", http_reply::text(404, "no"));
  server_.otherwise([](recorded_request const&) { return http_reply::text(200, "ok"); });
  std::uint16_t closed_port = 0;
  {
    loopback_http_server gone;
    closed_port = gone.port();
  }
  std::vector<std::unique_ptr<http_report_payload>> payloads;
  payloads.push_back(std::make_unique<plain_payload>("GET", server_.url("/slow")));
  payloads.push_back(std::make_unique<plain_payload>("POST", server_.url("/missing"), "m"));
  // A failure on the way holds up nothing behind it.
  payloads.push_back(std::make_unique<plain_payload>(
      "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/refused"));
  for (char const* path : {"/a", "/b", "/c"})
    payloads.push_back(std::make_unique<plain_payload>("POST", server_.url(path), path));
  send_all(payloads);

  EXPECT_FALSE(overlapped) << "a request went out while the first one waited for its answer";
  // Five paths for six sends: the refused one never reaches a server, and those behind it still
  // keep their order.
  EXPECT_EQ(arrived_paths(server_),
            (std::vector<std::string>{"/slow", "/missing", "/a", "/b", "/c"}));
  EXPECT_EQ(errors().size(), 2u);  // the 404 and the refused connection
}

TEST_F(http_report_test, a_full_queue_drops_the_newest_send) {
  std::promise<void> release;
  // A shared future can be copied, which the handler needs because it captures it by value.
  std::shared_future<void> released = release.get_future().share();
  server_.on("/held", [released](recorded_request const&) {
    // Bounded, so a test that ends before the release does not block the handler for good.
    released.wait_for(20s);
    return http_reply::text(200, "held");
  });
  server_.otherwise([](recorded_request const&) { return http_reply::text(200, "ok"); });
  // The time out is longer than the handler's 20s, so the held request cannot fail before it is
  // answered.
  auto r = http_report::create(io_.context(), net::resolver::create(), log_.logger(),
                               {.timeout = 30s, .loopback_only = true, .max_queued = 2});
  plain_payload held("GET", server_.url("/held"));
  // The result of a send tells at once whether it was taken: a dropped one has a null signal.
  EXPECT_NE(r->send(held).signal(), nullptr);
  // A request in flight does not count towards max_queued. Without this wait the first send might
  // still be queued, and then /q2 would already be one too many.
  ASSERT_TRUE(server_.wait_for_requests(1));  // in flight: the queue is empty
  std::vector<plain_payload> more = {
      {"GET", server_.url("/q1")}, {"GET", server_.url("/q2")}, {"GET", server_.url("/q3")}};
  EXPECT_NE(r->send(more[0]).signal(), nullptr);
  EXPECT_NE(r->send(more[1]).signal(), nullptr);
  EXPECT_EQ(r->send(more[2]).signal(), nullptr);  // two already wait
  // Only now can the two queued sends follow; until here the unanswered request held them back.
  release.set_value();
  std::weak_ptr<http_report> w = r;
  r.reset();
  ASSERT_TRUE(wait_until([&] { return w.expired(); }, 20s));

  EXPECT_EQ(arrived_paths(server_), (std::vector<std::string>{"/held", "/q1", "/q2"}));
  EXPECT_EQ(
      errors(),
      (std::vector<std::string>{"error http_report - 2 reports waiting: plain report dropped"}));
}

TEST_F(http_report_test, after_stop_the_queue_gets_one_time_out_to_get_under_way) {
  server_.set_stall_limit(20s);
  server_.on("/stall", http_reply::stalled());
  server_.otherwise([](recorded_request const&) { return http_reply::text(200, "ok"); });
  auto r = make(300ms);
  // Later sends are still accepted, but they have to get under way within one time out, here
  // 300ms.
  r->stop();
  // The stalled request runs out the time left; the one behind it is
  // dropped instead of keeping the engine's shutdown waiting longer.
  plain_payload stall("GET", server_.url("/stall")), after("GET", server_.url("/after"));
  r->send(stall);
  r->send(after);
  std::weak_ptr<http_report> w = r;
  r.reset();
  ASSERT_TRUE(wait_until([&] { return w.expired(); }, 20s));

  std::error_code const timed_out = net::errc::timed_out;
  // The order matters here: the stalled request times out first, and only then is the remaining
  // queue counted and given up.
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"error http_report - " + std::to_string(timed_out.value()) +
                                          " " + timed_out.message(),
                                      "error http_report - stopped: 1 queued reports not sent"}));
  EXPECT_EQ(arrived_paths(server_), (std::vector<std::string>{"/stall"}));
}

// Each tick asks the factory; the times it was asked, and what it answers.
struct tick_log {
  std::mutex mutex;  // guards times
  std::vector<std::chrono::steady_clock::time_point> times;
  // Gets the number of the tick, starting at 1, and may throw. If it is not set, each tick comes
  // back empty.
  std::function<std::unique_ptr<http_report_payload>(std::size_t)> answer;

  // The function returned captures this, so the tick_log has to outlive the schedule that calls
  // it.
  http_report_factory factory() {
    return [this](std::error_code, http_report_user_context) {
      std::size_t n;
      {
        // Ticks come on the io thread while the test reads the count. The time is stored before
        // the answer is asked for, so a tick that throws is counted as well.
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        n = times.size();
      }
      // Called after the lock is released, with the number taken under it, so an answer may call
      // count() without a deadlock.
      return answer ? answer(n) : nullptr;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
};

TEST_F(http_report_test, periodic_ticks_keep_a_fixed_rate_through_throws_and_empty_ticks) {
  server_.otherwise([](recorded_request const&) { return http_reply::text(200, ""); });
  tick_log ticks;
  // The return type is spelled out because the returns differ, one a null pointer and one a
  // unique_ptr.
  ticks.answer = [&](std::size_t n) -> std::unique_ptr<http_report_payload> {
    if (n == 1) throw std::runtime_error("tick one fails");
    if (n == 2) return nullptr;
    return std::make_unique<plain_payload>("GET", server_.url("/t" + std::to_string(n)));
  };
  auto const interval = 30ms;
  auto r = make();
  // Taken just before the call, so the real registration can only be later and the lower bounds
  // hold. The third tick, at index 2, must come at least 90ms after this.
  auto const registered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->add_periodic(interval, ticks.factory(), {}));
  ASSERT_TRUE(wait_until([&] { return ticks.count() >= 4; }));
  r->stop();
  // A stopped reporter takes no new schedule and says so by returning false.
  EXPECT_FALSE(r->add_periodic(interval, ticks.factory(), {}));

  // A tick that was already running at the stop may still add its time, so the list is read under
  // the lock.
  std::lock_guard lock(ticks.mutex);
  // Tick n comes no sooner than n intervals after registration.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_GE(ticks.times[i] - registered, interval * (i + 1)) << i;
  // The throw is logged once and the empty second tick not at all; neither ends the schedule.
  EXPECT_EQ(log_.count_containing("error http_report - Caught exception while processing user "
                                  "periodic callback! ex: tick one fails"),
            1);
  // Ticks three and four are the first with a payload, so two requests are sure to come.
  ASSERT_TRUE(server_.wait_for_requests(2));
  EXPECT_EQ(server_.requests()[0].path().substr(0, 2), "/t");
}

TEST_F(http_report_test, stop_ends_a_pending_tick_and_the_schedule) {
  tick_log ticks;
  auto r = make();
  std::latch release(1);
  std::promise<void> blocked;
  // The io thread is held while the first tick falls due.
  boost::asio::post(io_.context(), [&] {
    blocked.set_value();
    release.wait();
  });
  // The io thread has to be inside the blocking handler before the schedule is added, or the first
  // tick could run ahead of it.
  blocked.get_future().wait();
  auto const due = std::chrono::steady_clock::now() + 5ms;
  ASSERT_TRUE(r->add_periodic(5ms, ticks.factory(), {}));
  // Lets the 5ms pass while the thread is held, so the stop comes when the first tick is about due
  // but has had no chance to run.
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() > due; }));
  r->stop();
  // After the stop, so the io thread finds the reporter already stopped when it goes on.
  release.count_down();

  // A timer of our own, well after several more intervals, sees no tick.
  std::promise<std::size_t> later;
  // Ten intervals long and on the same io thread as the ticks, so a schedule that was still alive
  // would have been counted by then.
  boost::asio::steady_timer probe(io_.context(), 50ms);
  probe.async_wait([&](boost::system::error_code) { later.set_value(ticks.count()); });
  // The wait for the result also keeps the captured locals alive until the probe has run.
  EXPECT_EQ(later.get_future().get(), 0u);
}

TEST_F(http_report_test, the_last_owner_dropped_after_the_first_tick_ends_the_schedule) {
  tick_log ticks;
  auto r = make();
  std::weak_ptr<http_report> w = r;
  ASSERT_TRUE(r->add_periodic(5ms, ticks.factory(), {}));
  r.reset();  // the first pending tick still holds it
  ASSERT_FALSE(w.expired());
  // The first tick has to come before the expiry is checked, since until then the pending tick
  // owns the reporter.
  ASSERT_TRUE(wait_until([&] { return ticks.count() >= 1; }));
  // From the first tick on only a weak reference is held: it goes away.
  ASSERT_TRUE(wait_until([&] { return w.expired(); }));
  // Read once the reporter is gone, so this number is final. The probe looks again after 40ms,
  // eight intervals, and must find the same.
  std::size_t const seen = ticks.count();
  std::promise<std::size_t> later;
  boost::asio::steady_timer probe(io_.context(), 40ms);
  probe.async_wait([&](boost::system::error_code) { later.set_value(ticks.count()); });
  EXPECT_EQ(later.get_future().get(), seen);
}

}  // namespace
}  // namespace velmora
