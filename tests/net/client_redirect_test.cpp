// Redirects: limits, schemes, relative locations, what changes on the way.
#include "tests/net/client_test_support.hpp"

namespace velmora::net::testing {
namespace {

TEST(client_redirect, follows_a_chain_within_the_limit) {
  loopback_http_server server;
  server.on("/start", http_reply::redirect(301, "/dir/step1?x=1"));
  server.on("/dir/step1", http_reply::redirect(302, "step2"));         // relative to /dir/
  server.on("/dir/step2", http_reply::redirect(307, "../end#frag"));   // up one level
  server.on("/end", http_reply::redirect(308, server.url("/final")));  // absolute
  server.on("/final", http_reply::text(200, "arrived"));
  auto out = get(server.url("/start"));
  ASSERT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(out.res.body, "arrived");
  EXPECT_EQ(out.res.redirects, 4u);
  EXPECT_EQ(out.res.final_url.target, "/final");
  std::vector<std::string> targets;
  for (auto const& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/start", "/dir/step1?x=1", "/dir/step2", "/end", "/final"}));
}

TEST(client_redirect, limit_is_enforced) {
  loopback_http_server server;
  for (int i = 0; i < 6; ++i)
    server.on("/r" + std::to_string(i), http_reply::redirect(302, "/r" + std::to_string(i + 1)));
  server.on("/r6", http_reply::text(200, "end"));
  server.on("/loop", http_reply::redirect(302, "/loop"));
  struct row {
    unsigned limit;
    std::string start;
    std::error_code expected;
  };
  row const rows[] = {
      {6, "/r0", {}},                        // exactly six redirects
      {5, "/r0", errc::too_many_redirects},  // one too many
      {0, "/r5", errc::too_many_redirects},  // none allowed
      {5, "/loop", errc::too_many_redirects},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.start + " limit " + std::to_string(r.limit));
    auto o = test_options();
    o.max_redirects = r.limit;
    auto out = get(server.url(r.start), o);
    EXPECT_EQ(out.ec, r.expected) << out.ec.message();
  }
  // Not following at all: the redirect is the answer.
  auto o = test_options();
  o.follow_redirects = false;
  auto out = get(server.url("/r0"), o);
  ASSERT_FALSE(out.ec);
  EXPECT_EQ(out.res.head.status, 302u);
  EXPECT_EQ(out.res.head.header("Location"), "/r1");
}

TEST(client_redirect, refuses_other_schemes_and_bad_locations) {
  loopback_http_server server;
  server.on("/ftp", http_reply::redirect(302, "ftp://127.0.0.1/file"));
  server.on("/file", http_reply::redirect(302, "file:///etc/passwd"));
  server.on("/magnet", http_reply::redirect(
                           302, "magnet:?xt=urn:btih:0000000000000000000000000000000000000000"));
  http_reply no_location;
  no_location.status = 302;
  server.on("/none", no_location);
  server.on("/crlf", http_reply::redirect(302, "/a%0d%0aX: y"));  // encoded, so harmless
  server.on("/a%0d%0aX: y", http_reply::text(200, "never"));
  struct row {
    char const* path;
    errc expected;
  };
  row const rows[] = {{"/ftp", errc::bad_scheme},
                      {"/file", errc::bad_scheme},
                      {"/magnet", errc::bad_scheme},
                      {"/none", errc::redirect_without_location}};
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(get(server.url(r.path)).ec, r.expected);
  }
  EXPECT_EQ(server.request_count(), 4u);  // nothing followed
  auto encoded = get(server.url("/crlf"));
  EXPECT_EQ(server.requests().back().target, "/a%0d%0aX:%20y");
  (void)encoded;
}

TEST(client_redirect, crosses_between_http_and_https) {
  test::test_ca ca;
  loopback_http_server plain;
  loopback_http_server secure(ca.issue_localhost());
  plain.on("/go-secure", http_reply::redirect(302, secure.url("/secure", "localhost")));
  secure.on("/secure", http_reply::text(200, "over tls"));
  secure.on("/go-plain", http_reply::redirect(302, plain.url("/plain")));
  plain.on("/plain", http_reply::text(200, "in the clear"));
  auto o = test_options();
  o.tls.extra_ca_pem = ca.cert_pem();

  auto up = get(plain.url("/go-secure"), o);
  ASSERT_FALSE(up.ec) << up.ec.message();
  EXPECT_EQ(up.res.body, "over tls");
  EXPECT_TRUE(up.res.final_url.tls());
  ASSERT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(secure.requests()[0].header("Host"), "localhost:" + std::to_string(secure.port()));
  EXPECT_TRUE(secure.requests()[0].tls);

  auto down = get(secure.url("/go-plain", "localhost"), o);
  ASSERT_FALSE(down.ec) << down.ec.message();
  EXPECT_EQ(down.res.body, "in the clear");

  // The hop to https still verifies the certificate.
  auto untrusted = get(plain.url("/go-secure"));
  EXPECT_EQ(untrusted.ec, errc::tls_verify_failed);
}

TEST(client_redirect, rewrites_host_and_keeps_credentials_only_on_the_same_origin) {
  loopback_http_server a;
  loopback_http_server b;
  a.on("/same", http_reply::redirect(302, "/same2"));
  a.on("/same2", http_reply::text(200, "ok"));
  a.on("/cross", http_reply::redirect(302, b.url("/landing", "other.test")));
  b.on("/landing", http_reply::text(200, "ok"));
  header_list const extra{{"Authorization", "Basic dTpw"}, {"Cookie", "sid=1"}, {"X-Keep", "1"}};

  ASSERT_FALSE(run(make_request("GET", must_parse(a.url("/same")), {}, extra)).ec);
  auto same = a.requests().back();
  EXPECT_EQ(same.header("Authorization"), "Basic dTpw");
  EXPECT_EQ(same.header("Cookie"), "sid=1");

  ASSERT_FALSE(run(make_request("GET", must_parse(a.url("/cross")), {}, extra)).ec);
  auto cross = b.requests().back();
  EXPECT_EQ(cross.raw, "GET /landing HTTP/1.1\r\nHost: other.test:" + std::to_string(b.port()) +
                           "\r\nX-Keep: 1\r\nConnection: close\r\n\r\n");
}

TEST(client_redirect, method_policy) {
  loopback_http_server server;
  server.on("/post", http_reply::redirect(303, "/target"));
  server.on("/post307", http_reply::redirect(307, "/target"));
  server.on("/target", [](recorded_request const& r) {
    return http_reply::text(200, r.method + ":" + r.body);
  });
  auto post = [&](char const* path, redirect_method policy) {
    auto o = test_options();
    o.on_redirect = policy;
    return run(make_request("POST", must_parse(server.url(path)), "payload",
                            {{"Content-Type", "text/plain"}}),
               o);
  };
  EXPECT_EQ(post("/post", redirect_method::keep).res.body, "POST:payload");
  EXPECT_EQ(post("/post", redirect_method::as_browsers).res.body, "GET:");
  EXPECT_FALSE(server.requests().back().header("Content-Type"));
  EXPECT_FALSE(server.requests().back().header("Content-Length"));
  EXPECT_EQ(post("/post307", redirect_method::as_browsers).res.body, "POST:payload");
}

}  // namespace
}  // namespace velmora::net::testing
