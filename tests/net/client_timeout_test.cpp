// Time-outs and cancellation: nothing waits without bound.
#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "net/io_thread.hpp"
#include "tests/net/client_test_support.hpp"
#include "tests/support/wait.hpp"

namespace velmora::net::testing {
namespace {

using steady = std::chrono::steady_clock;

TEST(client_timeout, stalled_server_ends_in_a_read_timeout) {
  loopback_http_server server;
  http_reply after_head = http_reply::huge(1000);
  after_head.hold = http_reply::stall::after_head;
  http_reply mid_body = http_reply::huge(100000);
  mid_body.hold = http_reply::stall::mid_body;
  server.on("/silent", http_reply::stalled());
  server.on("/after-head", after_head);
  server.on("/mid-body", mid_body);
  std::size_t n = 0;
  for (char const* path : {"/silent", "/after-head", "/mid-body"}) {
    SCOPED_TRACE(path);
    auto o = test_options();
    o.io_timeout = 300ms;
    auto const t0 = steady::now();
    auto out = get(server.url(path), o);
    EXPECT_EQ(out.ec, errc::timed_out) << out.ec.message();
    EXPECT_LT(steady::now() - t0, 5s);  // bounded, not the server's stall limit
    // The client closed its side: the server sees it go.
    EXPECT_TRUE(server.wait_for_closed_by_client(++n, 5s));
  }
}

TEST(client_timeout, silent_tls_peer_ends_in_a_connect_timeout) {
  // A plain server never answers a ClientHello: the handshake counts against
  // the connect time-out, not the (longer) read time-out.
  loopback_http_server plain;
  auto o = test_options();
  o.connect_timeout = 300ms;
  o.io_timeout = 30s;
  auto const t0 = steady::now();
  auto out = get("https://localhost:" + std::to_string(plain.port()) + "/", o);
  EXPECT_EQ(out.ec, errc::timed_out) << out.ec.message();
  EXPECT_LT(steady::now() - t0, 5s);
}

TEST(client_timeout, overall_deadline_ends_a_slow_drip) {
  loopback_http_server server;
  http_reply drip = http_reply::huge(100, http_reply::framing::chunked);
  drip.chunk_size = 1;
  drip.delay_between_chunks = 50ms;  // each read is quick, the whole is slow
  server.on("/drip", drip);
  auto o = test_options();
  o.io_timeout = 1s;
  o.total_timeout = 400ms;
  auto out = get(server.url("/drip"), o);
  EXPECT_EQ(out.ec, errc::timed_out);
  EXPECT_EQ(out.res.head.status, 200u);  // the head had arrived
  EXPECT_FALSE(out.res.body.empty());
  EXPECT_LT(out.res.body.size(), 100u);
}

TEST(client_timeout, slow_head_within_the_timeout_is_fine) {
  loopback_http_server server;
  http_reply late = http_reply::text(200, "late");
  late.delay_before_head = 200ms;
  server.on("/late", late);
  auto o = test_options();
  o.io_timeout = 2s;
  auto out = get(server.url("/late"), o);
  ASSERT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(out.res.body, "late");
}

TEST(client_abort, cancels_an_in_flight_request_on_an_io_thread) {
  loopback_http_server server;
  server.on("/stall", http_reply::stalled());
  io_thread worker;
  std::promise<std::pair<std::error_code, std::thread::id>> done;
  auto handle = async_fetch(worker.context(), make_request("GET", must_parse(server.url("/stall"))),
                            test_options(), [&](std::error_code ec, response) {
                              done.set_value({ec, std::this_thread::get_id()});
                            });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  auto const t0 = steady::now();
  handle.cancel();
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto const [ec, thread] = result.get();
  EXPECT_EQ(ec, errc::aborted);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_LT(steady::now() - t0, 10s);  // the cancel, not the server's 30 s stall limit
  EXPECT_TRUE(server.wait_for_closed_by_client(1, 5s));
  handle.cancel();  // again: harmless
}

TEST(client_abort, cancels_a_blocking_fetch_from_another_thread) {
  loopback_http_server server;
  http_reply endless = http_reply::huge(1ull << 40, http_reply::framing::chunked);
  endless.chunk_size = 1000;
  endless.delay_between_chunks = 1ms;
  server.on("/endless", endless);
  auto o = test_options();
  o.max_body_size = unlimited_body;
  o.cancel = std::make_shared<cancel_signal>();
  std::atomic<std::uint64_t> received{0};
  o.on_body = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  std::thread canceller([&, signal = o.cancel] {
    test::wait_until([&] { return received.load() > 10000; }, 5s);
    signal->cancel();
  });
  auto out = get(server.url("/endless"), o);
  canceller.join();
  EXPECT_EQ(out.ec, errc::aborted);
  EXPECT_GT(received.load(), 10000u);
}

// A blocking fetch frees its io_context as soon as the exchange ends, so a
// cancel that is still running the hook (which posts to that io_context) on
// another thread must be over before the exchange lets go of the signal.
TEST(client_abort, clearing_the_hook_waits_for_a_run_on_another_thread) {
  cancel_signal signal;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(m);
    order.push_back(std::move(s));
  };
  auto noted = [&](std::string const& s) {
    std::lock_guard lock(m);
    return std::find(order.begin(), order.end(), s) != order.end();
  };
  std::promise<void> entered;
  signal.set_hook([&] {
    entered.set_value();
    test::wait_until([&] { return noted("clearing"); }, 10s);
    // Time for a clear_hook() that does not wait to return first; with one
    // that waits, this simply runs out.
    test::wait_until([&] { return noted("cleared"); }, 200ms);
    note("hook ended");
  });
  std::thread canceller([&] { signal.cancel(); });
  entered.get_future().wait();
  std::thread clearer([&] {
    note("clearing");
    signal.clear_hook();
    note("cleared");
  });
  clearer.join();
  canceller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"clearing", "hook ended", "cleared"}));
}

TEST(client_abort, cancelled_before_start_or_while_resolving) {
  loopback_http_server server;
  server.on("/", http_reply::text(200, "x"));
  auto o = test_options();
  o.cancel = std::make_shared<cancel_signal>();
  o.cancel->cancel();
  EXPECT_EQ(get(server.url("/"), o).ec, errc::aborted);
  EXPECT_EQ(server.connections(), 0u);

  // A shared resolver aborted at shutdown ends the lookups that use it.
  boost::asio::io_context io;
  auto shared = loopback_resolver();
  auto opts = test_options();
  opts.name_resolver = shared;
  std::optional<std::error_code> result;
  async_fetch(io, make_request("GET", must_parse(server.url("/"))), opts,
              [&](std::error_code ec, response) { result = ec; });
  shared->abort();
  io.run_for(5s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result == errc::aborted || !*result);  // the literal address may already be through
}

TEST(client_abort, io_thread_stop_is_bounded_with_requests_pending) {
  loopback_http_server server;
  server.on("/stall", http_reply::stalled());
  bool completed = false;
  auto const t0 = steady::now();
  {
    io_thread worker;
    async_fetch(worker.context(), make_request("GET", must_parse(server.url("/stall"))),
                test_options(), [&](std::error_code, response) { completed = true; });
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    worker.stop(100ms);
  }
  EXPECT_LT(steady::now() - t0, 5s);
  EXPECT_FALSE(completed);  // dropped, not run after the stop
}

}  // namespace
}  // namespace velmora::net::testing
