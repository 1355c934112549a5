// The "/store" face: the methods, the checks before them, and request
// bodies that announce one size and bring another.
#include <sys/socket.h>

#include "libtorrent-webui/src/store/content_length.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::string_literals;

class store_http_test : public webui_test {
 protected:
  void SetUp() override { start_server(); }

  std::string creds() const { return admin_auth() + "X-Vlweb-Token: " + token() + "\r\n"; }

  raw_reply put(std::string const& path, std::string const& body, std::string const& extra = "",
                std::string const& method = "PUT") {
    return request(method, path,
                   creds() + "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra,
                   body);
  }
  raw_reply fetch(std::string const& path) { return get(path, creds()); }

  // Sends the request and then ends the sending side, as a client does that
  // has nothing more to send: the server need not wait for an announced
  // body that will not come.
  raw_reply finished_request(std::string const& raw) {
    raw_connection c(port());
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send_all(raw));
    ::shutdown(c.fd(), SHUT_WR);
    return c.read_all(std::chrono::seconds(5));
  }

  std::string const ok_empty =
      "HTTP/1.1 200 OK\r\nVary: Origin\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  std::string const not_found =
      "HTTP/1.1 404 Not Found\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string const bad_request =
      "HTTP/1.1 400 Bad Request\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string const server_error =
      "HTTP/1.1 500 Internal Server Error\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
};

TEST_F(store_http_test, put_get_replace_and_delete) {
  EXPECT_EQ(fetch("/store/settings").raw, not_found);
  EXPECT_EQ(put("/store/settings", "{\"a\":1}", "Content-Type: application/json\r\n").raw,
            ok_empty);
  EXPECT_EQ(
      fetch("/store/settings").raw,
      "HTTP/1.1 200 OK\r\nVary: Origin\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\n"
      "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  // A second write replaces data and type; no Content-Type leaves none.
  EXPECT_EQ(put("/store/settings", "x\0y"s, "", "POST").raw, ok_empty);
  auto const back = fetch("/store/settings");
  EXPECT_EQ(back.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(back.body(), "x\0y"s);
  // The program's view of the same row stops at the zero byte.
  EXPECT_EQ(store_->get_blob("/store/settings", "none"), "x");

  EXPECT_EQ(request("DELETE", "/store/settings", creds()).raw, ok_empty);
  EXPECT_EQ(fetch("/store/settings").raw, not_found);
  EXPECT_EQ(request("DELETE", "/store/never-there", creds()).raw, ok_empty);
}

TEST_F(store_http_test, values_are_shared_with_the_program) {
  EXPECT_EQ(put("/store/clientId", "5e7c1d2a-client").status(), 200);
  EXPECT_EQ(store_->get_string("/store/clientId", ""), "5e7c1d2a-client");
  EXPECT_EQ(store_->get_blob("/store/clientId", ""), "5e7c1d2a-client");

  store_->put_blob("/store/uuid", "ABCDEF");
  auto const reply = fetch("/store/uuid");
  EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reply.body(), "ABCDEF");
}

TEST_F(store_http_test, the_prefix_matches_in_any_case_and_the_key_keeps_its_letters) {
  EXPECT_EQ(put("/STORE/Key", "upper").status(), 200);
  EXPECT_EQ(put("/store/key", "lower").status(), 200);
  EXPECT_EQ(put("/storefront", "no slash").status(), 200);
  EXPECT_EQ(fetch("/STORE/Key").body(), "upper");
  EXPECT_EQ(fetch("/store/key").body(), "lower");
  EXPECT_EQ(fetch("/storefront").body(), "no slash");
  EXPECT_EQ(fetch("/store/Key").raw, not_found);
  // Not the store's.
  EXPECT_EQ(fetch("/stor").body(), "unclaimed");
  EXPECT_EQ(fetch("/x/store/key").body(), "unclaimed");
}

TEST_F(store_http_test, checks_come_before_the_methods) {
  std::string const forbidden =
      "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(get("/store/x").raw, forbidden);
  EXPECT_EQ(
      get("/store/x", basic_header("admin", "nope") + "X-Vlweb-Token: " + token() + "\r\n").raw,
      forbidden);
  // Read-only users may read stored data but neither write nor delete it
  // (refused before the body is read).
  std::string const guest = guest_auth() + "X-Vlweb-Token: " + token() + "\r\n";
  EXPECT_EQ(get("/store/x", guest).raw, not_found);
  ASSERT_EQ(put("/store/kept", "admin's").raw, ok_empty);
  EXPECT_EQ(request("PUT", "/store/x", guest + "Content-Length: 3\r\n", "abc").raw, forbidden);
  EXPECT_EQ(request("POST", "/store/kept", guest + "Content-Length: 3\r\n", "abc").raw, forbidden);
  EXPECT_EQ(request("DELETE", "/store/kept", guest).raw, forbidden);
  EXPECT_EQ(fetch("/store/x").raw, not_found);
  EXPECT_EQ(fetch("/store/kept").body(), "admin's");
  EXPECT_EQ(get("/store/x", admin_auth()).raw,
            "HTTP/1.1 400 Invalid Request (invalid token)\r\nVary: Origin\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(get("/store/x?token=" + token(), admin_auth()).raw, not_found);

  EXPECT_EQ(request("PATCH", "/store/x", creds()).raw,
            "HTTP/1.1 405 Method Not Allowed\r\nVary: Origin\r\nContent-Length: 0\r\n"
            "Allow: GET,POST,PUT,DELETE,OPTIONS\r\nConnection: close\r\n\r\n");
  // A preflight needs no credentials, whatever the path after the prefix.
  EXPECT_EQ(request("OPTIONS", "/Store/any/thing", "Origin: http://127.0.0.1:19575\r\n").raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:19575\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Methods: DELETE, GET, OPTIONS, PUT\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-Vlweb-Token\r\n"
            "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n");
}

TEST_F(store_http_test, the_table_as_a_whole_has_a_size_cap) {
  // Fifteen rows of 1 MiB, one 10 bytes short of it and one of 10 bytes
  // fill the table to its cap exactly.
  std::string const mib(general_store_http::max_body_size, 'm');
  std::string const short_row(mib.size() - 10, 's');
  static_assert(general_store_http::default_total_size == 16 * general_store_http::max_body_size);
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(put("/store/big/" + std::to_string(i), mib).status(), 200) << i;
  ASSERT_EQ(put("/store/short", short_row).status(), 200);
  ASSERT_EQ(put("/store/ten", "0123456789").status(), 200);

  // One byte more is refused at once, whatever the method, and not stored.
  auto const refused = put("/store/one-more", "x");
  EXPECT_EQ(refused.status_line(), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_EQ(put("/store/one-more", "x", "", "POST").status(), 413);
  EXPECT_EQ(fetch("/store/one-more").raw, not_found);
  // Growing a row is refused too; rewriting it at its size is not (its old
  // value does not count against it), and a smaller value makes room.
  EXPECT_EQ(put("/store/short", short_row + "x").status(), 413);
  EXPECT_EQ(fetch("/store/short").body(), short_row);
  EXPECT_EQ(put("/store/short", std::string(short_row.size(), 'S')).status(), 200);
  EXPECT_EQ(put("/store/ten", "9").status(), 200);
  EXPECT_EQ(put("/store/one-more", "x").status(), 200);
  // Deleting makes room as well.
  EXPECT_EQ(put("/store/another", std::string(1000, 'a')).status(), 413);
  EXPECT_EQ(request("DELETE", "/store/big/2", creds()).status(), 200);
  EXPECT_EQ(put("/store/another", std::string(1000, 'a')).status(), 200);
  EXPECT_EQ(fetch("/store/big/3").body(), mib);
}

TEST_F(store_http_test, bodies_with_a_bad_or_oversized_length_store_nothing) {
  struct row {
    std::string length_header;  // whole header line, or "" for none
    std::string body;
    int status;
  };
  row const rows[] = {
      {"", "abc", 400},
      {"Content-Length: 3x\r\n", "abc", 400},
      {"Content-Length: 1 2\r\n", "abc", 400},
      {"Content-Length: +3\r\n", "abc", 400},
      {"Content-Length: 0x3\r\n", "abc", 400},
      // Refused on the length alone, before any read.
      {"Content-Length: 1048577\r\n", "", 413},
      {"Content-Length: 99999999999999999999999\r\n", "", 413},
  };
  for (auto const& r : rows) {
    auto const reply = finished_request("PUT /store/bad HTTP/1.1\r\n" + creds() + r.length_header +
                                        "\r\n" + r.body);
    EXPECT_EQ(reply.status(), r.status) << r.length_header;
    if (r.status == 400) {
      EXPECT_EQ(reply.raw, bad_request) << r.length_header;
    }
  }
  EXPECT_EQ(finished_request("PUT /store/bad HTTP/1.1\r\n" + creds() +
                             "Content-Length: 1048577\r\nConnection: close\r\n\r\n")
                .raw,
            "HTTP/1.1 413 Payload Too Large\r\nVary: Origin\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // civetweb itself refuses lengths that do not start with a digit or are
  // negative (411) before any handler runs; nothing is stored either way.
  for (std::string const bad : {"-5", "abc"}) {
    auto const refused =
        finished_request("PUT /store/bad HTTP/1.1\r\n" + creds() + "Content-Length: " + bad +
                         "\r\nConnection: close\r\n\r\nabc");
    EXPECT_GE(refused.status(), 400) << bad;
    EXPECT_LT(refused.status(), 500) << bad;
  }
  EXPECT_EQ(fetch("/store/bad").raw, not_found);

  // Exactly the cap is fine.
  std::string const big(1 << 20, 'b');
  EXPECT_EQ(put("/store/big", big).status(), 200);
  EXPECT_EQ(fetch("/store/big").body(), big);
}

TEST_F(store_http_test, a_body_shorter_than_announced_stores_nothing) {
  EXPECT_EQ(finished_request("PUT /store/short HTTP/1.1\r\n" + creds() +
                             "Content-Length: 100\r\nConnection: close\r\n\r\nonly this much")
                .raw,
            bad_request);
  EXPECT_EQ(fetch("/store/short").raw, not_found);
}

TEST_F(store_http_test, an_empty_body_is_refused_as_the_data_column_always_did) {
  EXPECT_EQ(put("/store/empty", "").raw, server_error);
  EXPECT_EQ(fetch("/store/empty").raw, not_found);
  server_->stop();
  EXPECT_EQ(store_log_.count_containing("error Failed to put resource: "), 1);
}

TEST(parse_body_length, strict_decimal_with_a_cap) {
  using s = body_length::state;
  struct row {
    std::string_view text;
    s status;
    std::uint64_t value;
  };
  row const rows[] = {
      {"0", s::ok, 0},         {"17", s::ok, 17},
      {" 17\t", s::ok, 17},    {"00100", s::ok, 100},
      {"1000", s::ok, 1000},   {"1001", s::too_large, 0},
      {"", s::invalid, 0},     {"  ", s::invalid, 0},
      {"-1", s::invalid, 0},   {"+1", s::invalid, 0},
      {"1e3", s::invalid, 0},  {"12 3", s::invalid, 0},
      {"0x10", s::invalid, 0}, {"99999999999999999999999999", s::too_large, 0},
  };
  for (auto const& r : rows) {
    auto const got = parse_body_length(r.text, 1000);
    EXPECT_EQ(got.status, r.status) << r.text;
    if (r.status == s::ok) {
      EXPECT_EQ(got.value, r.value) << r.text;
    }
  }
}

}  // namespace
}  // namespace velmora::test
