// Who is asking: Basic credentials, the local-API credentials and the token,
// checked both on their own and through a real server.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/server/http_handler.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "tests/auth/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

using velmora::full_permissions;
using velmora::localapi_permissions;
using velmora::permissions_interface;
using velmora::read_only_permissions;

constexpr std::uint32_t loopback_1 = 0x7f000001u;  // 127.0.0.1
constexpr std::uint32_t loopback_2 = 0x7f010203u;  // 127.1.2.3
constexpr std::uint32_t lan = 0xc0a80105u;         // 192.168.1.5

// Loads a fresh store before each test with accounts of groups 0, 1 and 2 and one of group 7,
// which maps to no rights class.
class request_auth_test : public sandbox_test {
 protected:
  void SetUp() override {
    // The password "pa:ss" holds a colon itself, so a login as admin works only if name and
    // password are split at the first colon. "localapi1" has an empty password, so its credentials
    // end in the colon.
    write_text(sandbox().sub("users.conf"),
               account_line("admin", "pa:ss", 0) + account_line("guest", "g", 1) +
                   account_line("localapi1", "", 2, 1) + account_line("odd", "x", 7));
    std::error_code ec;
    store.load_accounts(sandbox().sub("users.conf"), ec);
    // A failed load ends the setup here, and the test body does not run on a store without
    // accounts.
    ASSERT_FALSE(ec);
  }
  velmora::auth store{"localauth"};
};

// Results are compared by address with the shared instances, so a row passes when exactly that
// rights object comes back, and nullptr means refused.
TEST_F(request_auth_test, credentials_table) {
  permissions_interface const* const full = &full_permissions::instance();
  permissions_interface const* const read = &read_only_permissions::instance();
  permissions_interface const* const local = &localapi_permissions::instance();
  // The input holds the Authorization header, the query and the client address, in that order. For
  // the query, std::nullopt means there is none, while "" is a query that is present but empty.
  struct row {
    char const* name;
    credentials_view in;
    permissions_interface const* expected;
  };
  // "admin:pa:ss", "guest:g", "guest", "localapi1:" in Base64.
  row const rows[] = {
      {"basic", {"Basic YWRtaW46cGE6c3M=", {}, lan}, full},
      {"scheme in capitals", {"BASIC YWRtaW46cGE6c3M=", {}, lan}, full},
      {"spaces and tabs after the scheme", {"basic  \t YWRtaW46cGE6c3M=", {}, lan}, full},
      {"no padding", {"Basic YWRtaW46cGE6c3M", {}, lan}, full},
      {"read-only account", {"Basic Z3Vlc3Q6Zw==", {}, lan}, read},
      {"no colon", {"Basic Z3Vlc3Q=", {}, loopback_1}, nullptr},
      {"garbage", {"Basic !!!!****", {}, loopback_1}, nullptr},
      {"other scheme", {"Bearer YWRtaW46cGE6c3M=", {}, loopback_1}, nullptr},
      {"scheme without space", {"BasicYWRtaW46cGE6c3M=", {}, loopback_1}, nullptr},
      {"wrong password", {"Basic YWRtaW46cGFzcw==", {}, loopback_1}, nullptr},
      {"unknown group", {"Basic b2RkOng=", {}, loopback_1}, nullptr},
      {"local API account over Basic from loopback",
       {"Basic bG9jYWxhcGkxOg==", {}, loopback_1},
       local},
      {"local API account over Basic from the LAN", {"Basic bG9jYWxhcGkxOg==", {}, lan}, nullptr},
      // The header wins even when the query carries good local credentials.
      {"bad header, good query", {"Basic Z3Vlc3Q=", "localauth=localapi1:", loopback_1}, nullptr},
      {"localauth from 127.0.0.1", {{}, "localauth=localapi1:", loopback_1}, local},
      {"localauth from 127.1.2.3", {{}, "x=1&LOCALAUTH=localapi1%3A", loopback_2}, local},
      {"localauth from the LAN", {{}, "localauth=localapi1:", lan}, nullptr},
      {"localauth from an unknown address", {{}, "localauth=localapi1:", std::nullopt}, nullptr},
      {"localauth for an ordinary account anywhere", {{}, "localauth=admin:pa:ss", lan}, full},
      {"localauth without colon", {{}, "localauth=localapi1", loopback_1}, nullptr},
      {"localauth empty", {{}, "localauth=", loopback_1}, nullptr},
      {"no query", {{}, std::nullopt, loopback_1}, nullptr},
      {"nothing", {{}, "", loopback_1}, nullptr},
  };
  // The row name is printed on a mismatch, since the loop gives all rows the same source line.
  for (auto const& r : rows) EXPECT_EQ(authenticate(r.in, store), r.expected) << r.name;

  // "localauth=" and "localapi1:" take 10 characters each, and the 108 x's after the colon, in the
  // place of the password, bring the query to 128.
  std::string const long_value = "localauth=localapi1:" + std::string(108, 'x');  // 128 characters
  EXPECT_EQ(authenticate({{}, long_value, loopback_1}, store), nullptr);
}

// The token is read from the store, so the rows are built from it at run time and hold for
// whatever value it has.
TEST_F(request_auth_test, token_table) {
  std::string const t = store.token;
  // The rows own their strings because the texts are put together here. An optional without a
  // value is a missing query or header, which differs from an empty one: "token=" blocks a good
  // header, while a query without a token lets the header count.
  struct row {
    std::string name;
    std::optional<std::string> query;
    std::optional<std::string> header;
    bool expected;
  };
  // Both overlong rows use 41 characters. The header is the real token filled up with zeros, so it
  // starts correctly and must still fail; the subtraction needs a token of at most 41 characters.
  // The overlong query value comes with a good header and still blocks it.
  row const rows[] = {
      {"query", "token=" + t, std::nullopt, true},
      {"query among others", "list=1&token=" + t + "&x=2", std::nullopt, true},
      {"header", "list=1", t, true},
      {"header without query", std::nullopt, t, true},
      {"one extra character", "token=" + t + "0", std::nullopt, false},
      {"one character short", "token=" + t.substr(1), std::nullopt, false},
      {"empty query token blocks a good header", "token=", t, false},
      {"bad query token blocks a good header", "token=zz", t, false},
      {"neither", "list=1", std::nullopt, false},
      {"header too long", "list=1", t + std::string(41 - t.size(), '0'), false},
      {"query too long", "token=" + std::string(41, 'a'), t, false},
  };
  // The views point into the strings of the current row, which outlive the call.
  for (auto const& r : rows) {
    std::optional<std::string_view> q, h;
    if (r.query) q = *r.query;
    if (r.header) h = *r.header;
    EXPECT_EQ(token_matches(q, h, t), r.expected) << r.name;
  }
  // With the open store the token is empty: only an empty value passes.
  EXPECT_TRUE(token_matches("token=", std::nullopt, ""));
  // An empty token is compared like any other, so it does not turn the check off: "x" is still
  // refused.
  EXPECT_FALSE(token_matches("token=x", std::nullopt, ""));
}

// Answers with the rights class and the token check of each request; the
// header "X-Test-Client" stands in for the client address the checks see.
class probe_handler : public http_handler {
 public:
  // Keeps the bare pointer, so the store must outlive the handler.
  explicit probe_handler(velmora::auth_interface const* a) : auth_(a) {}
  bool handle_http(velmora::http_request& req) override {
    // The address has to be replaced before authenticate_request runs, because the local-API
    // credentials are judged by it. Without the header the real peer address stays.
    if (auto fake = req.header("X-Test-Client")) req.set_client_address(std::string(*fake));
    auto const* p = authenticate_request(req, auth_);
    // The casts try the local and read-only classes in turn, and whatever is left is reported as
    // "full", so a further rights class would also show up under that name.
    char const* cls = !p                                                       ? "none"
                      : dynamic_cast<velmora::localapi_permissions const*>(p)  ? "local"
                      : dynamic_cast<velmora::read_only_permissions const*>(p) ? "read"
                                                                               : "full";
    // The token is checked whatever the login gave, so the two answers are independent and a body
    // can be "read" without "+token".
    std::string const body = std::string(cls) + (check_token(req, auth_) ? "+token" : "");
    // The length is taken from the finished body, which tells the client where the answer ends.
    req.write_fmt("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    return true;
  }

 private:
  velmora::auth_interface const* auth_;
};

TEST_F(request_auth_test, through_a_real_server) {
  // Declared before the server, so it is destroyed after it; the server holds its address.
  probe_handler handler(&store);
  webui_server server;
  server.add_handler(&handler);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  // Port 0 lets the system choose a free port, so the number is known only once the server has
  // started.
  auto const port = static_cast<std::uint16_t>(server.bound_port());
  // Sends one request and returns the body. Extra headers must each end in "\r\n", because the
  // "\r\n" added after them closes the header block.
  auto ask = [&](std::string const& target, std::string const& headers = "") {
    return raw_http_exchange(
               port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n")
        .body();
  };
  std::string const t = store.token;
  // No address is faked here, so the loopback address of the test's own connection is what lets
  // the local credentials pass.
  EXPECT_EQ(ask("/gui/?localauth=localapi1:&token=" + t), "local+token");
  EXPECT_EQ(ask("/gui/?localauth=localapi1:", "X-Test-Client: 192.168.1.5\r\n"), "none");
  EXPECT_EQ(ask("/gui/?localauth=localapi1:", "X-Test-Client: 127.1.2.3\r\n"), "local");
  EXPECT_EQ(ask("/gui/token.html?localauth=localapi1:", "X-Test-Client: 10.0.0.1\r\n"), "none");
  // Scheme in mixed case, token in the header: the query has no token of its own, so the header is
  // used, and an ordinary account works from a LAN address.
  EXPECT_EQ(ask("/gui/?list=1", "Authorization: bAsIc YWRtaW46cGE6c3M=\r\nX-Vlweb-Token: " + t +
                                    "\r\nX-Test-Client: 192.168.1.5\r\n"),
            "full+token");
  // The login succeeds, but the empty token in the query hides the good one in the header, so
  // "+token" is missing.
  EXPECT_EQ(
      ask("/gui/?token=", "Authorization: Basic Z3Vlc3Q6Zw==\r\nX-Vlweb-Token: " + t + "\r\n"),
      "read");
  // Without a query the local-API credentials cannot be given at all.
  EXPECT_EQ(ask("/gui/token.html"), "none");
  server.stop();

  // The open store lets everybody in.
  velmora::no_auth open;
  probe_handler open_handler(&open);
  webui_server open_server;
  open_server.add_handler(&open_handler);
  open_server.start(0, std::nullopt, 2);
  ASSERT_TRUE(open_server.is_running());
  // The credentials are "x:y", an account nobody created. The empty query token equals the open
  // store's empty token, hence "+token".
  EXPECT_EQ(
      raw_http_exchange(static_cast<std::uint16_t>(open_server.bound_port()),
                        "GET /gui/?token= HTTP/1.1\r\nHost: h\r\nAuthorization: Basic eDp5\r\n\r\n")
          .body(),
      "full+token");
  open_server.stop();
}

}  // namespace
}  // namespace velmora::test
