// Transfers hold a worker each: they take places among the server's long
// requests, those that wait for pieces a limited share of them, and a
// request beyond a limit is refused at once with a time to come back.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "core/base/config.hpp"
#include "tests/download/download_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::download {
namespace {

using namespace std::chrono_literals;

class download_admission_test : public download_test {
 protected:
  download_admission_test() {
    server_.set_long_request_limits({.long_requests = 3,
                                     .piece_waits = 2,
                                     .piece_waits_per_account = 1,
                                     .retry_after_seconds = 7});
  }

  // A GET kept open by the test; its head shows that it was admitted.
  std::unique_ptr<raw_connection> open_get(std::string const& target, char const* auth) {
    auto c = std::make_unique<raw_connection>(port());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(
        c->send_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, auth)));
    return c;
  }

  raw_reply fetch_as(std::string const& target, char const* auth) {
    return raw_http_exchange(
        port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, auth), 20s);
  }

  static void expect_busy(raw_reply const& r) {
    EXPECT_EQ(r.status(), 503);
    EXPECT_EQ(r.header("Retry-After"), "7");
    EXPECT_TRUE(r.closed);
  }
};

TEST_F(download_admission_test, waits_and_transfers_beyond_their_share_are_refused_at_once) {
  // Nobody seeds "missing": its requests wait for pieces until their
  // clients leave. "present" is complete: its transfers wait for nothing.
  cfg().stall_timeout = 120s;
  made_torrent const missing = make_torrent(dir("missing"));
  add_without_data(missing);
  torrent_spec big;
  big.name = "present.bin";
  big.files = {{"", 16 * 1024 * 1024}};
  made_torrent const present = make_torrent(dir("present"), big);
  add_complete(present);

  // admin waits once; a second wait of admin's is refused, other's is not.
  auto admin_wait = open_get(target(missing, 0), admin_auth);
  ASSERT_TRUE(wait_until([&] { return stats().active == 1; }));
  expect_busy(fetch_as(target(missing, 1), admin_auth));
  auto other_wait = open_get(target(missing, 1), other_auth);
  ASSERT_TRUE(wait_until([&] { return stats().active == 2; }));

  // Every piece-wait place is taken; a transfer still has one (a client
  // that reads nothing keeps it busy).
  expect_busy(fetch_as(target(missing, 3), other_auth));
  auto transfer = open_get(target(present, 0), admin_auth);
  ASSERT_TRUE(wait_until([&] { return stats().active == 3; }));
  expect_busy(fetch_as(target(present, 0), other_auth));
  EXPECT_EQ(server_.long_requests().counts().refused, 3u);

  // A client that leaves gives its place back.
  admin_wait.reset();
  ASSERT_TRUE(wait_until([&] { return server_.long_requests().counts().piece_waits == 1; }));
  auto admin_again = open_get(target(missing, 0), admin_auth);
  ASSERT_TRUE(wait_until([&] { return server_.long_requests().counts().piece_waits == 2; }));

  // A HEAD holds no worker and needs no place.
  auto const head = raw_http_exchange(
      port(),
      fmt::format("HEAD {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target(present, 0), admin_auth),
      20s);
  EXPECT_EQ(head.status(), 200);
}

}  // namespace
}  // namespace velmora::test::download
