// The relayed request channel: once the relay has accepted the attach, the
// client answers the requests the relay sends over the same connection.
#include <gtest/gtest.h>

#include "tests/remote/relay_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class channel_test : public relay_test {
 protected:
  void open(relay_reply accepted = relay_reply::ok()) {
    resolver->set_override("relay.test", {ip("127.0.0.2")});
    relay.on_attach(fake_relay::sequence({std::move(accepted)}));
    set_user("mia");
    make();
    client->start();
    ASSERT_TRUE(relay.wait_for_channel(1));
  }
};

TEST_F(channel_test, keepalive_with_any_query_gets_the_common_headers_and_an_empty_body) {
  open();
  for (auto const* target : {"/gui/keepalive", "/gui/keepalive?t=1&x", "/gui/keepalive?"}) {
    auto const a = relay.exchange(std::string("GET ") + target +
                                  " HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->head,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html\r\n"
              "Connection: keep-alive\r\n"
              "Cache-Control: no-cache\r\n"
              "Content-Length: 0\r\n"
              "\r\n")
        << target;
    EXPECT_EQ(a->body, "");
  }
  // The version is the request's.
  auto const old = relay.exchange("POST /gui/keepalive HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(channel_test, request_id_is_echoed_on_every_route) {
  open();
  struct row {
    char const* target;
    unsigned status;
    std::string body;
  } const rows[] = {
      {"/gui/keepalive", 200, ""},
      {"/other", 404, ""},
      {"/gui/srp/?x=1", 400, ""},
      // Session requests (no cookie here), "/gui/srp/" without a query too.
      {"/gui/srp/", 400, "No GUID"},
      {"/gui/srpx", 400, "No GUID"},
      {"/gui/srp/?pub=5", 400, "No GUID"},
  };
  for (auto const& r : rows) {
    auto const a =
        relay.exchange(std::string("GET ") + r.target + " HTTP/1.1\r\nX-Orvik-Rid: 42\r\n\r\n");
    ASSERT_TRUE(a) << r.target;
    EXPECT_EQ(a->status, r.status) << r.target;
    EXPECT_EQ(a->body, r.body) << r.target;
    EXPECT_EQ(a->header("Content-Length"), std::to_string(r.body.size())) << r.target;
    ASSERT_FALSE(a->headers.empty());
    // After the three common headers, in any case of the request's name.
    EXPECT_EQ(a->headers[3], (std::pair<std::string, std::string>("x-orvik-rid", "42")))
        << r.target;
  }
  auto const none = relay.exchange("GET /other HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->header("x-orvik-rid"), std::nullopt);
}

TEST_F(channel_test, first_request_in_the_same_read_as_the_200) {
  auto accepted = relay_reply::ok();
  accepted.then = "GET /gui/keepalive HTTP/1.1\r\nx-orvik-rid: 7\r\n\r\n";
  open(accepted);
  auto const a = relay.exchange("");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->header("x-orvik-rid"), "7");
  EXPECT_TRUE(relay.exchange("GET /gui/keepalive HTTP/1.1\r\n\r\n"));
}

TEST_F(channel_test, a_bad_or_oversized_request_ends_the_channel_without_a_new_attach) {
  struct row {
    char const* name;
    std::string bytes;
  };
  std::string const big(1048577, 'b');
  std::vector<row> const rows = {
      {"body over 1 MiB", "POST /gui/x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + big},
      {"chunked over 1 MiB",
       "POST /gui/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big +
           "\r\n0\r\n\r\n"},
      {"header over 8 KiB",
       "GET /gui/keepalive HTTP/1.1\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n"},
      {"bad request line", "GET\r\n\r\n"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    fake_relay local{{"127.0.0.4"}};
    auto o = options();
    o.relay_port = local.port();
    log_capture rlog{"remote"};
    client = std::make_shared<remote_connection>(io.context(), *ses, rlog.logger(), uid, 6261,
                                                 settings, nullptr, o);
    set_user("noah");
    client->start();
    ASSERT_TRUE(local.wait_for_channel(1));
    ASSERT_TRUE(local.exchange("GET /gui/keepalive HTTP/1.1\r\n\r\n"));
    local.send(r.bytes);  // the client may close before the last byte
    ASSERT_TRUE(local.wait_for_channel_closed());
    ASSERT_TRUE(wait_until(
        [&] { return rlog.count_containing("Error reading request from orvik: ") == 1; }, 20s));
    // Nothing attaches by itself: the next attach is the one a new start makes.
    client->start();
    ASSERT_TRUE(local.wait_for_channel(2));
    EXPECT_EQ(local.attaches().size(), 2u);
    EXPECT_EQ(rlog.lines().size(), 1u);
    client->stop();
  }
}

TEST_F(channel_test, a_new_start_replaces_the_channel_silently) {
  open();
  set_user("olive");
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(2));
  ASSERT_TRUE(relay.exchange("GET /gui/keepalive HTTP/1.1\r\n\r\n"));
  // The old channel's cancelled read is not an error of the new one.
  EXPECT_EQ(log.count_containing("Error reading request"), 0);
}

}  // namespace
}  // namespace velmora::test
