// TLS: trust only through the system store or the explicit test seam, host
// names checked.
#include "tests/net/client_test_support.hpp"
#include "tests/support/wait.hpp"

namespace velmora::net::testing {
namespace {

TEST(client_tls, test_ca_is_trusted_only_through_the_seam) {
  test::test_ca ca;
  loopback_http_server server(ca.issue_localhost());
  server.on("/", http_reply::text(200, "secret"));

  auto refused = get(server.url("/", "localhost"));
  EXPECT_EQ(refused.ec, errc::tls_verify_failed) << refused.ec.message();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(test::wait_until([&] { return server.tls_failures() >= 1; }, 5s));

  auto o = test_options();
  o.tls.extra_ca_pem = ca.cert_pem();
  for (char const* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto ok = get(server.url("/", host), o);
    ASSERT_FALSE(ok.ec) << ok.ec.message();
    EXPECT_EQ(ok.res.body, "secret");
  }
}

TEST(client_tls, sends_sni_and_checks_the_host_name) {
  test::test_ca ca;
  loopback_http_server server(ca.issue({"other.test"}));
  server.on("/", http_reply::text(200, "x"));
  auto o = test_options();
  o.tls.extra_ca_pem = ca.cert_pem();

  struct row {
    char const* host;
    std::error_code expected;
  };
  row const rows[] = {
      {"other.test", {}},
      {"wrong.test", errc::tls_host_mismatch},
      {"localhost", errc::tls_host_mismatch},
      {"127.0.0.1", errc::tls_host_mismatch},  // no IP address in the certificate
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(get(server.url("/", r.host), o).ec, r.expected);
  }
}

TEST(client_tls, refuses_self_signed_and_foreign_ca_certificates) {
  test::test_ca ca;
  test::test_ca other_ca("Some Other CA");
  loopback_http_server self_signed(test::self_signed_identity({"localhost"}));
  loopback_http_server foreign(other_ca.issue_localhost());
  auto o = test_options();
  o.tls.extra_ca_pem = ca.cert_pem();
  EXPECT_EQ(get(self_signed.url("/", "localhost"), o).ec, errc::tls_verify_failed);
  EXPECT_EQ(get(foreign.url("/", "localhost"), o).ec, errc::tls_verify_failed);

  auto bad_seam = test_options();
  bad_seam.tls.extra_ca_pem =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(get(foreign.url("/", "localhost"), bad_seam).ec, errc::invalid_request);
}

}  // namespace
}  // namespace velmora::net::testing
