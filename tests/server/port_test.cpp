// Starting: the port range moves up when ports are taken, for twelve
// attempts, and the port actually bound is reported.
#include "tests/server/server_fixture.hpp"

namespace velmora::test {
namespace {

class port_test : public server_test {
 protected:
  void SetUp() override {
    add([](velmora::http_request& req) {
      req.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return true;
    });
  }
};

TEST_F(port_test, moves_past_taken_ports_and_reports_the_bound_one) {
  auto const first = find_free_ports(6);
  ASSERT_NE(first, 0);
  port_blocker taken(first, 3);
  ASSERT_TRUE(taken.ok());
  server_.start(first, std::nullopt, 4);
  ASSERT_TRUE(server_.is_running());
  // first..first+2 are taken, so every range holding one of them fails.
  EXPECT_EQ(server_.port(), first + 3);
  EXPECT_EQ(server_.bound_port(), first + 3);
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(raw_http_exchange(static_cast<std::uint16_t>(first + i),
                                "GET / HTTP/1.1\r\nHost: h\r\n\r\n")
                  .body(),
              "ok")
        << i;
}

TEST_F(port_test, gives_up_after_twelve_attempts) {
  auto const first = find_free_ports(14);
  ASSERT_NE(first, 0);
  port_blocker taken(first, 14);
  ASSERT_TRUE(taken.ok());
  server_.start(first, std::nullopt, 4);
  EXPECT_FALSE(server_.is_running());
  EXPECT_EQ(server_.bound_port(), 0);
  EXPECT_EQ(server_.port(), first + 11);
  // Nothing was left listening on the free ports of the partial ranges.
  EXPECT_FALSE(raw_http_exchange(static_cast<std::uint16_t>(first + 14), "GET / HTTP/1.1\r\n\r\n",
                                 std::chrono::milliseconds(500))
                   .connected);
}

TEST_F(port_test, start_on_a_running_server_restarts_it_and_stop_is_repeatable) {
  auto const a = find_free_ports(3);
  ASSERT_NE(a, 0);
  server_.start(a, std::nullopt, 2);
  ASSERT_TRUE(server_.is_running());
  EXPECT_FALSE(server_.is_stopping());
  server_.start(a, std::nullopt, 2);  // the old context is stopped first, so a binds again
  ASSERT_TRUE(server_.is_running());
  EXPECT_EQ(server_.bound_port(), a);
  server_.stop();
  EXPECT_FALSE(server_.is_running());
  EXPECT_TRUE(server_.is_stopping());
  EXPECT_EQ(server_.bound_port(), 0);
  server_.stop();
  EXPECT_FALSE(raw_http_exchange(a, "GET / HTTP/1.1\r\n\r\n").connected);
}

TEST_F(port_test, missing_certificate_fails_the_start) {
  auto const first = find_free_ports(14);
  ASSERT_NE(first, 0);
  server_.start(first, sandbox().sub("no-such-cert.pem"), 2);
  EXPECT_FALSE(server_.is_running());
}

}  // namespace
}  // namespace velmora::test
