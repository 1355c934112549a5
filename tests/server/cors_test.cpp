// The CORS policy: add_cors_headers is the only one; civetweb's own grants
// are off.
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "tests/server/server_fixture.hpp"

namespace velmora::test {
namespace {

// Sends requests with various Origin headers to a running server and checks which CORS headers
// come back, mostly by comparing whole replies. One handler claims paths under /api and answers
// them as a preflight, a 403 or an ordinary reply whose one-byte body tells whether the grant was
// given. Other paths are left to civetweb. SetUp already starts the server, so the tests only send
// requests or change its allowed origins.
class cors_test : public server_test {
 protected:
  void SetUp() override {
    add([](velmora::http_request& req) {
      if (!req.raw_path().starts_with("/api")) return false;
      if (is_preflight_request(req)) {
        // GET is listed twice, the order is unsorted and OPTIONS is missing. The expected reply
        // names "DELETE, GET, OPTIONS, POST, PUT", so the helper has to sort, drop duplicates and
        // add OPTIONS.
        send_preflight_response(req, {"GET", "POST", "PUT", "DELETE", "GET"});
        return true;
      }
      if (req.raw_path() == "/api/forbidden") {
        send_forbidden(req);
        return true;
      }
      // The status line goes first because add_cors_headers writes its header lines straight into
      // the reply. The rest of the head and the blank line can only follow after it.
      req.write("HTTP/1.1 200 OK\r\n");
      bool const allowed = add_cors_headers(req);
      req.write_fmt("Content-Length: 1\r\nConnection: close\r\n\r\n{}", allowed ? 'y' : 'n');
      return true;
    });
    start();
  }

  // Each line in extra_headers must bring its own CRLF, since the CRLF added here is the blank
  // line that ends the head.
  raw_reply get(std::string const& path, std::string const& extra_headers) {
    return send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
  }
};

TEST_F(cors_test, only_exact_allowed_origins_get_the_grant) {
  struct row {
    std::string headers;
    std::string expected;
  };
  // Vary: Origin is expected in refused replies too, because a cache must not hand a reply made
  // for one origin to another.
  std::string const vary = "HTTP/1.1 200 OK\r\nVary: Origin\r\n";
  // Origins are compared as whole strings: a trailing slash, an upper-case scheme, the port 1957
  // as a prefix of 19575 and the literal "null" are all refused.
  row const rows[] = {
      {"", vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
      {"Origin: http://127.0.0.1:38565\r\n",
       vary + "Access-Control-Allow-Origin: http://127.0.0.1:38565\r\n"
              "Access-Control-Allow-Credentials: true\r\nContent-Length: 1\r\nConnection: "
              "close\r\n\r\ny"},
      {"Origin: https://web.velmora.com\r\nAccess-Control-Request-Private-Network: true\r\n",
       vary + "Access-Control-Allow-Origin: https://web.velmora.com\r\n"
              "Access-Control-Allow-Credentials: true\r\n"
              "Access-Control-Allow-Private-Network: true\r\nContent-Length: 1\r\nConnection: "
              "close\r\n\r\ny"},
      // Private-network access is granted only together with the origin.
      {"Origin: http://evil.example\r\nAccess-Control-Request-Private-Network: true\r\n",
       vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
      {"Origin: http://127.0.0.1:19575/\r\n",
       vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
      {"Origin: HTTP://127.0.0.1:19575\r\n",
       vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
      {"Origin: http://127.0.0.1:1957\r\n",
       vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
      {"Origin: null\r\n", vary + "Content-Length: 1\r\nConnection: close\r\n\r\nn"},
  };
  for (auto const& r : rows) EXPECT_EQ(get("/api/x", r.headers).raw, r.expected) << r.headers;
}

TEST_F(cors_test, preflight_grants_sorted_methods_to_allowed_origin_only) {
  auto const allowed = send(
      "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:19575\r\n"
      "Access-Control-Request-Method: PUT\r\n"
      "Access-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(allowed.raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:19575\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Allow-Methods: DELETE, GET, OPTIONS, POST, PUT\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-Vlweb-Token\r\n"
            "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n");

  // A refused preflight still gets status 200. The refusal lies in the missing Access-Control
  // headers, without which a browser does not send the real request.
  auto const refused = send(
      "OPTIONS /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
      "Access-Control-Request-Method: PUT\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\nConnection: close\r\n\r\n");
}

// The path lies outside /api, so the handler returns false and civetweb itself produces the reply.
TEST_F(cors_test, unclaimed_preflight_gets_no_grant_from_civetweb) {
  auto const reply = send(
      "OPTIONS /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
      "Access-Control-Request-Method: DELETE\r\n"
      "Access-Control-Request-Headers: X-Vlweb-Token\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  // An empty reply would also contain no Access-Control text, so a real status is required before
  // the search below means anything.
  EXPECT_NE(reply.status(), 0);
  EXPECT_EQ(reply.raw.find("Access-Control-"), std::string::npos) << reply.raw;
}

TEST_F(cors_test, forbidden_carries_cors_headers) {
  EXPECT_EQ(
      get("/api/forbidden", "Origin: http://127.0.0.1:38565\r\n").raw,
      "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\n"
      "Access-Control-Allow-Origin: http://127.0.0.1:38565\r\n"
      "Access-Control-Allow-Credentials: true\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(cors_test, allowed_origins_are_configuration) {
  server_.set_allowed_origins({"https://ui.example.test"});
  EXPECT_EQ(get("/api/x", "Origin: https://ui.example.test\r\n").body(), "y");
  EXPECT_EQ(get("/api/x", "Origin: http://127.0.0.1:38565\r\n").body(), "n");
}

}  // namespace
}  // namespace velmora::test
