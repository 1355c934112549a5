// The HTTP forwarder between a raw browser-side client and loopback origins:
// what reaches the origin (method, path, query, headers, body), what comes
// back (status, headers, body framing), the refusals, and stops.
#include "tests/forwarder/forwarder_fixture.hpp"

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "core/base/config.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::forwarder {
namespace {

std::vector<recorded_request> wait_requests(loopback_http_server& s, std::size_t n) {
  s.wait_for_requests(n, 10s);
  return s.requests();
}

TEST_F(forwarder_test, get_reaches_the_origin_without_local_secrets) {
  origin_.on("/echo/path", [](recorded_request const& r) {
    auto reply = http_reply::text(200, "hello " + r.target);
    reply.headers = {{"Access-Control-Allow-Origin", "*"}, {"X-Origin", "yes"}};
    return reply;
  });
  start();
  auto const a = send("GET",
                      "/http_proxy/127.0.0.1/echo/path?a=1&token=" + std::string(token) +
                          "&b=%20x&LocalAuth=admin:pw&localauth=u:p&c",
                      "Origin: http://ui.test\r\n"
                      "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
                      "Proxy-Authorization: Basic eDp5\r\n"
                      "X-Vlweb-Token: " +
                          std::string(token) +
                          "\r\n"
                          "Cookie: a=1; VLSESSION=xyz; b=2\r\n"
                          "Referer: http://127.0.0.1:19575/gui/?localauth=localapi1:\r\n"
                          "X-Custom: kept\r\n");
  ASSERT_EQ(a.status(), 200) << a.raw;
  EXPECT_EQ(a.status_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body(), "hello /echo/path?a=1&b=%20x&c");
  // The local server's CORS grant stands in for the origin's.
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), ui_origin);
  for (auto const& line : a.header_lines()) EXPECT_NE(line, "Access-Control-Allow-Origin: *");
  EXPECT_EQ(a.header("X-Origin"), "yes");
  EXPECT_EQ(a.header("Connection"), "close");

  auto const reqs = wait_requests(origin_, 1);
  ASSERT_EQ(reqs.size(), 1u);
  auto const& r = reqs[0];
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "GET /echo/path?a=1&b=%20x&c HTTP/1.1");
  ASSERT_GE(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("Proxy-Authorization"));
  EXPECT_FALSE(r.header("X-Vlweb-Token"));
  EXPECT_FALSE(r.header("Referer"));
  EXPECT_EQ(r.header("Cookie"), "a=1;  b=2");
  EXPECT_EQ(r.header("X-Custom"), "kept");
  EXPECT_EQ(r.raw.find(token), std::string::npos);
  EXPECT_EQ(r.raw.find("admin"), std::string::npos);
  EXPECT_EQ(r.raw.find("u:p"), std::string::npos);
  EXPECT_EQ(r.raw.find("localapi1"), std::string::npos);
}

TEST_F(forwarder_test, methods_and_bodies_go_through) {
  origin_.otherwise(
      [](recorded_request const& r) { return http_reply::text(201, r.method + ":" + r.body); });
  start();
  struct row {
    std::string method, body;
  };
  std::string const big(300000, 'B');
  for (auto const& m : std::vector<row>{{"GET", ""},
                                        {"POST", "form=1"},
                                        {"PUT", big},
                                        {"DELETE", ""},
                                        {"PATCH", "{\"x\":1}"},
                                        {"POST", ""}}) {
    SCOPED_TRACE(m.method);
    std::size_t const before = origin_.request_count();
    std::string extra = "X-Vlweb-Token: " + std::string(token) + "\r\n";
    if (m.body.empty() && m.method == "POST") extra += "Content-Length: 0\r\n";
    auto const a = send(m.method, "/http_proxy/127.0.0.1/m", extra, m.body);
    EXPECT_EQ(a.status(), 201) << a.raw.substr(0, 200);
    EXPECT_TRUE(a.body() == m.method + ":" + m.body) << a.body().size();
    auto const reqs = wait_requests(origin_, before + 1);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, m.method);
    EXPECT_TRUE(reqs.back().body == m.body) << reqs.back().body.size();
    if (!m.body.empty() || m.method == "POST") {
      EXPECT_EQ(reqs.back().header("Content-Length"), std::to_string(m.body.size()));
    }
  }

  // HEAD: the origin's headers, no body.
  origin_.on("/head", http_reply::text(200, std::string(1234, 'h')));
  auto const a = send("HEAD", with_token("/http_proxy/127.0.0.1/head"));
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.header("Content-Length"), "1234");
  EXPECT_EQ(a.body(), "");
}

TEST_F(forwarder_test, chunked_browser_body_is_sent_with_its_length) {
  origin_.otherwise([](recorded_request const& r) { return http_reply::text(200, r.body); });
  start();
  auto const a = exchange(port(), "POST " + with_token("/http_proxy/127.0.0.1/up") +
                                      " HTTP/1.1\r\nHost: x\r\n" + admin_header +
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(a.status(), 200) << a.raw;
  EXPECT_EQ(a.body(), "hello world");
  auto const reqs = wait_requests(origin_, 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Length"), "11");
  EXPECT_FALSE(reqs[0].header("Transfer-Encoding"));
}

TEST_F(forwarder_test, origin_bodies_arrive_intact_whatever_their_framing) {
  http_reply chunked = http_reply::huge(1000003, http_reply::framing::chunked);
  chunked.chunk_size = 777;
  origin_.on("/chunked", chunked);
  origin_.on("/length", http_reply::huge(500001));
  origin_.on("/close", http_reply::huge(300007, http_reply::framing::close));
  origin_.on("/empty", http_reply::text(204, ""));
  start();

  auto a = send("GET", with_token("/http_proxy/127.0.0.1/chunked"));
  EXPECT_EQ(a.status(), 200);
  EXPECT_FALSE(a.header("Transfer-Encoding"));
  EXPECT_FALSE(a.header("Content-Length"));
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.body().size(), 1000003u);
  EXPECT_TRUE(a.body() == filler(0, 1000003));

  a = send("GET", with_token("/http_proxy/127.0.0.1/length"));
  EXPECT_EQ(a.header("Content-Length"), "500001");
  EXPECT_TRUE(a.body() == filler(0, 500001));

  a = send("GET", with_token("/http_proxy/127.0.0.1/close"));
  EXPECT_TRUE(a.closed);
  EXPECT_TRUE(a.body() == filler(0, 300007));

  a = send("GET", with_token("/http_proxy/127.0.0.1/empty"));
  EXPECT_EQ(a.status(), 204);
  EXPECT_EQ(a.body(), "");
  EXPECT_EQ(proxy_->stats().completed, 4u);
}

TEST_F(forwarder_test, https_goes_to_the_tls_port_with_the_host_checked) {
  tls_origin_.otherwise([](recorded_request const& r) {
    return http_reply::text(200, std::string(r.tls ? "tls " : "clear ") + r.target);
  });
  origin_.otherwise(
      [](recorded_request const& r) { return http_reply::text(200, "clear " + r.target); });
  start();
  auto a = send("GET", with_token("/https_proxy/origin.test/secure?q=1"));
  EXPECT_EQ(a.status(), 200) << a.raw;
  EXPECT_EQ(a.body(), "tls /secure?q=1");
  ASSERT_EQ(wait_requests(tls_origin_, 1).size(), 1u);
  EXPECT_EQ(tls_origin_.requests()[0].header("Host"), "origin.test");

  // Letter case of the plain selector does not matter; further letters
  // after it neither.
  a = send("GET", with_token("/HTTP_PROXY/127.0.0.1/x"));
  EXPECT_EQ(a.body(), "clear /x");
  a = send("GET", with_token("/http_proxyfoo/127.0.0.1/y"));
  EXPECT_EQ(a.body(), "clear /y");
  EXPECT_EQ(tls_origin_.request_count(), 1u);
}

TEST_F(forwarder_test, certificate_for_another_name_is_a_bad_gateway) {
  start([&](http_proxy_options& o) { o.https_port = wrong_name_origin_.port(); });
  auto const a = send("GET", with_token("/https_proxy/origin.test/x"));
  EXPECT_EQ(a.status_line(), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(wrong_name_origin_.request_count(), 0u);
}

TEST_F(forwarder_test, refusals_reach_no_origin) {
  origin_.otherwise([](recorded_request const&) { return http_reply::text(200, "should not"); });
  tls_origin_.otherwise(
      [](recorded_request const&) { return http_reply::text(200, "should not"); });
  start();
  struct row {
    std::string target;
    std::string status_line;
  };
  std::vector<row> const rows = {
      {"/http_proxy/127.0.0.1", "HTTP/1.1 400 Bad Request"},
      {"/http_proxy", "HTTP/1.1 400 Bad Request"},
      // The TLS selector matches exactly; other spellings are not sent in clear.
      {"/HTTPS_PROXY/origin.test/x", "HTTP/1.1 400 Bad Request"},
      {"/Https_proxy/origin.test/x", "HTTP/1.1 400 Bad Request"},
      {"/https_proxyfoo/origin.test/x", "HTTP/1.1 400 Bad Request"},
      // Escaped line breaks, NUL and blanks in the host or the path.
      {"/http_proxy/127.0.0.1%0d%0aX-Injected:%201/x", "HTTP/1.1 400 Bad Request"},
      {"/http_proxy/127.0.0.1%20evil/x", "HTTP/1.1 400 Bad Request"},
      {"/http_proxy/127.0.0.1/a%0d%0aX-Injected:%201", "HTTP/1.1 400 Bad Request"},
      {"/http_proxy/127.0.0.1/a%0Ab", "HTTP/1.1 400 Bad Request"},
      {"/http_proxy/127.0.0.1/a%00b", "HTTP/1.1 400 Bad Request"},
      // Hosts that cannot be used.
      {"/http_proxy/127.0.0.1:8080/x", "HTTP/1.1 502 Bad Gateway"},
      {"/http_proxy/unreachable.test/x", "HTTP/1.1 502 Bad Gateway"},
      {"/http_proxy//x", "HTTP/1.1 502 Bad Gateway"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.target);
    auto const a = send("GET", with_token(r.target));
    EXPECT_EQ(a.status_line(), r.status_line);
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.header("Vary"), "Origin");
  }
  EXPECT_EQ(origin_.request_count(), 0u);
  EXPECT_EQ(tls_origin_.request_count(), 0u);
}

TEST_F(forwarder_test, escaped_blanks_stay_escaped_on_the_way_out) {
  origin_.otherwise([](recorded_request const& r) { return http_reply::text(200, r.target); });
  start();
  auto a = send("GET", with_token("/http_proxy/127.0.0.1/my%20file%2Fx.txt"));
  EXPECT_EQ(a.body(), "/my%20file%2Fx.txt");
  a = send("GET", with_token("/http_proxy/127.0.0.1/"));
  EXPECT_EQ(a.body(), "/");
  a = send("GET", with_token("/http_proxy/127.0.0.1/a/b/../c"));
  EXPECT_EQ(a.body(), "/a/b/../c");
}

TEST_F(forwarder_test, token_is_required_except_for_preflights) {
  start();
  auto a = send("GET", "/http_proxy/127.0.0.1/x");
  EXPECT_EQ(a.raw.substr(0, a.raw.find("\r\n") + 2),
            "HTTP/1.1 400 Invalid Request (invalid token)\r\n");
  EXPECT_EQ(a.header("Connection"), "close");
  a = send("GET", "/http_proxy/127.0.0.1/x?token=wrong");
  EXPECT_EQ(a.status(), 400);
  a = send("OPTIONS", "/http_proxy/127.0.0.1/x",
           "Origin: http://ui.test\r\nAccess-Control-Request-Method: PUT\r\n");
  EXPECT_EQ(a.status(), 200) << a.raw;
  auto const methods = a.header("Access-Control-Allow-Methods").value_or("");
  for (auto const* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"})
    EXPECT_NE(methods.find(m), std::string::npos) << methods;
  EXPECT_EQ(origin_.request_count(), 0u);

  // Other paths are not the forwarder's.
  a = send("GET", with_token("/http_prox/127.0.0.1/x"));
  EXPECT_NE(a.status(), 200);
  EXPECT_EQ(origin_.request_count(), 0u);
}

TEST_F(forwarder_test, only_accounts_with_the_file_data_right_may_forward) {
  origin_.otherwise([](recorded_request const&) { return http_reply::text(200, "relayed"); });
  start();
  struct row {
    char const* who;
    std::string headers;  // exactly these credential lines
    std::string query;    // added to the target
    int status;
  };
  std::vector<row> const rows = {
      {"admin", admin_header, "", 200},
      {"admin's login in the query", "", "&localauth=admin:secret", 200},
      {"no credentials", "", "", 403},
      {"wrong password", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", "", 403},  // admin:wrong
      {"unknown user in the query", "", "&localauth=nobody:x", 403},
      {"account without the right", "Authorization: Basic dmlld2VyOnZpZXdlcg==\r\n", "", 403},
  };
  std::size_t relayed = 0;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.who);
    auto const a =
        exchange(port(), fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n",
                                     with_token("/http_proxy/127.0.0.1/x"), r.query, r.headers));
    EXPECT_EQ(a.status(), r.status) << a.raw;
    if (r.status == 200) {
      EXPECT_EQ(a.body(), "relayed");
      ++relayed;
    }
    EXPECT_EQ(origin_.request_count(), relayed);
  }
}

TEST_F(forwarder_test, local_and_private_targets_are_refused_unless_configured) {
  origin_.otherwise([](recorded_request const&) { return http_reply::text(200, "reached"); });
  start([](http_proxy_options& o) {
    // A name whose lookup gives a loopback address is judged by that address.
    o.resolver->set_override("rebound.test", {boost::asio::ip::make_address("127.0.0.1")});
    o.resolver->set_override("mapped.test", {boost::asio::ip::make_address("::ffff:127.0.0.1")});
  });
  current_config().forward_to_local = false;
  for (auto const* host :
       {"127.0.0.1", "127.1", "localhost", "2130706433", "0x7f000001", "0.0.0.0", "10.1.2.3",
        "172.16.0.1", "192.168.1.1", "169.254.169.254", "rebound.test", "mapped.test"}) {
    SCOPED_TRACE(host);
    auto const a = send("GET", with_token(std::string("/http_proxy/") + host + "/x"));
    EXPECT_EQ(a.status_line(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(a.header("Content-Length"), "0");
  }
  EXPECT_EQ(origin_.request_count(), 0u);

  // The configuration's switch lets the same request through.
  current_config().forward_to_local = true;
  auto const a = send("GET", with_token("/http_proxy/rebound.test/x"));
  EXPECT_EQ(a.status(), 200) << a.raw;
  EXPECT_EQ(a.body(), "reached");
}

TEST_F(forwarder_test, gping_stands_for_the_analytics_endpoint_only_as_the_host) {
  origin_.otherwise([](recorded_request const& r) { return http_reply::text(200, r.target); });
  start();
  EXPECT_EQ(send("GET", with_token("/http_proxy/gping")).body(), "/collect");
  EXPECT_EQ(send("GET", with_token("/http_proxy/gping/")).body(), "/collect/");
  EXPECT_EQ(send("GET", with_token("/http_proxy/gping/x?y=1")).body(), "/collect/x?y=1");
  EXPECT_EQ(send("GET", with_token("/http_proxy/127.0.0.1/gping")).body(), "/gping");
  auto const a = send("GET", with_token("/http_proxy/gpingx/x"));
  EXPECT_EQ(a.status_line(), "HTTP/1.1 502 Bad Gateway");
}

TEST_F(forwarder_test, cookies_lose_only_the_session_cookie) {
  origin_.otherwise([](recorded_request const& r) {
    return http_reply::text(200, r.header("Cookie").value_or("<none>"));
  });
  start();
  struct row {
    std::string cookie, forwarded;
  };
  for (auto const& r : std::vector<row>{{"a=1; VLSESSION=xyz; b=2", "a=1;  b=2"},
                                        {"a=1", "<none>"},
                                        {"VLSESSION=xyz", "<none>"},
                                        {"a=1; VLSESSION=xyz", "a=1;"},
                                        {"xVLSESSION=1; VLSESSION=2; c=3", "xVLSESSION=1;  c=3"},
                                        {"xVLSESSION=1", "<none>"}}) {
    auto const a =
        send("GET", with_token("/http_proxy/127.0.0.1/c"), "Cookie: " + r.cookie + "\r\n");
    EXPECT_EQ(a.body(), r.forwarded) << r.cookie;
  }
}

TEST_F(forwarder_test, request_bodies_are_bounded_and_must_be_whole) {
  origin_.otherwise([](recorded_request const& r) { return http_reply::text(200, r.body); });
  start([](http_proxy_options& o) { o.max_request_body = 1000; });

  auto a = send("POST", with_token("/http_proxy/127.0.0.1/p"), "", std::string(1000, 'x'));
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.body().size(), 1000u);

  a = send("POST", with_token("/http_proxy/127.0.0.1/p"), "", std::string(1001, 'x'));
  EXPECT_EQ(a.status_line(), "HTTP/1.1 413 Payload Too Large");

  a = exchange(port(), "POST " + with_token("/http_proxy/127.0.0.1/p") +
                           " HTTP/1.1\r\nHost: x\r\n" + admin_header +
                           "Transfer-Encoding: chunked\r\n\r\n" + "3e9\r\n" +
                           std::string(1001, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(a.status_line(), "HTTP/1.1 413 Payload Too Large");

  // Fewer bytes than announced: the browser gave up sending.
  a = exchange(port(),
               "POST " + with_token("/http_proxy/127.0.0.1/p") + " HTTP/1.1\r\nHost: x\r\n" +
                   admin_header + "Content-Length: 100\r\n\r\nonly ten..",
               10s, true);
  EXPECT_EQ(a.status_line(), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(origin_.request_count(), 1u);
}

TEST_F(forwarder_test, expect_continue_is_answered_here_and_not_forwarded) {
  origin_.otherwise([](recorded_request const& r) { return http_reply::text(200, r.body); });
  start();
  std::string const body(5000, 'e');
  auto a = send("POST", with_token("/http_proxy/127.0.0.1/e"), "Expect: 100-continue\r\n", body);
  // The local server may answer the expectation itself first.
  std::string const interim = "HTTP/1.1 100 Continue\r\n\r\n";
  if (a.raw.rfind(interim, 0) == 0) a.raw.erase(0, interim.size());
  EXPECT_EQ(a.status(), 200) << a.raw.substr(0, 200);
  EXPECT_TRUE(a.body() == body);
  auto const reqs = wait_requests(origin_, 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Expect"));
}

TEST_F(forwarder_test, a_browser_that_leaves_ends_the_relay) {
  http_reply slow = http_reply::huge(64 * 1024 * 1024);
  slow.delay_between_chunks = 20ms;  // about 50 s for the whole body
  origin_.on("/slow", slow);
  start();
  {
    // The browser leaves once the body has begun.
    auto const a = exchange(port(), request("GET", with_token("/http_proxy/127.0.0.1/slow")), 20s,
                            false, [](std::size_t n) { return n == 0; });
    EXPECT_EQ(a.status(), 200);
    EXPECT_FALSE(a.closed);
    EXPECT_FALSE(a.body().empty());
  }  // the browser has closed its end here
  EXPECT_TRUE(wait_until([&] { return proxy_->stats().active == 0; }, 15s));
  auto const st = proxy_->stats();
  EXPECT_EQ(st.forwarded, 1u);
  EXPECT_EQ(st.completed, 0u);
}

// Stops while the origin keeps the forward waiting, before and during the
// body: the server's stop ends the outside request at once.
TEST_F(forwarder_test, server_stop_ends_a_slow_forward) {
  for (auto hold : {http_reply::stall::before_head, http_reply::stall::mid_body}) {
    SCOPED_TRACE(static_cast<int>(hold));
    // Small enough that the first half is out before the origin holds.
    http_reply slow = http_reply::huge(64 * 1024);
    slow.hold = hold;
    origin_.on("/slow", slow);
    start();
    std::size_t const before = origin_.request_count();
    std::size_t const closed_before = origin_.closed_by_client();
    std::atomic<std::size_t> body_received{0};
    auto browser = std::async(std::launch::async, [this, &body_received] {
      return exchange(port(), request("GET", with_token("/http_proxy/127.0.0.1/slow")), 60s, false,
                      [&](std::size_t n) {
                        body_received = n;
                        return true;
                      });
    });
    ASSERT_TRUE(origin_.wait_for_requests(before + 1, 10s));
    // Mid-body: the browser has the first half, the origin holds the rest.
    if (hold == http_reply::stall::mid_body) {
      ASSERT_TRUE(wait_until([&] { return body_received.load() >= 32u * 1024; }, 20s))
          << "the first half of the body never reached the browser";
    }
    auto const t0 = std::chrono::steady_clock::now();
    server_.stop();
    auto const took = std::chrono::steady_clock::now() - t0;
    // The stall time-out is 20 s: only the cancel ends it this soon.
    EXPECT_LT(took, 10s);
    ASSERT_EQ(browser.wait_for(20s), std::future_status::ready);
    auto const a = browser.get();
    if (hold == http_reply::stall::mid_body) {
      EXPECT_EQ(a.status(), 200);
      EXPECT_EQ(a.body().size(), 32u * 1024);
    } else {
      // The stopping server may no longer deliver the 502.
      EXPECT_TRUE(a.status() == 0 || a.status() == 502) << a.raw;
      EXPECT_GE(proxy_->stats().cancelled, 1u);
    }
    EXPECT_TRUE(origin_.wait_for_closed_by_client(closed_before + 1, 10s));
    server_.remove_handler(proxy_.get());
  }
}

TEST_F(forwarder_test, proxy_stop_ends_forwards_in_flight) {
  origin_.on("/slow", http_reply::stalled());
  start();
  auto browser = std::async(std::launch::async, [this] {
    return exchange(port(), request("GET", with_token("/http_proxy/127.0.0.1/slow")), 60s);
  });
  ASSERT_TRUE(origin_.wait_for_requests(1, 10s));
  proxy_->stop();
  ASSERT_EQ(browser.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(browser.get().status_line(), "HTTP/1.1 502 Bad Gateway");
  // Later forwards are refused without reaching the origin.
  EXPECT_EQ(send("GET", with_token("/http_proxy/127.0.0.1/slow")).status_line(),
            "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(origin_.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::test::forwarder
