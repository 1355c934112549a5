// What the relay client sends and how it reads what comes back, as pure
// functions: the names derived from the installation id, the exact requests,
// the Location grammar, the unknown-account reply, the query lookup and the
// routes of relayed requests.
#include <gtest/gtest.h>

#include <string>

#include "libtorrent-webui/src/remote/query_param.hpp"
#include "libtorrent-webui/src/remote/relay_messages.hpp"
#include "libtorrent-webui/src/remote/relay_replies.hpp"
#include "libtorrent-webui/src/remote/relayed_route.hpp"

namespace velmora::remote {
namespace {

installation_id id_of(std::initializer_list<std::uint8_t> head) {
  installation_id id{};
  std::copy(head.begin(), head.end(), id.begin());
  return id;
}

TEST(relay_names, client_id_digits_and_attach_name) {
  EXPECT_EQ(client_id(id_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), "0123456789");
  EXPECT_EQ(client_id(id_of({255, 10, 19, 100})), "5090000000");
  // Base64 of nine bytes: twelve characters, "+" and "/" as they are.
  EXPECT_EQ(attach_name(id_of({0xfb, 0xef, 0xff, 0xfb, 0xef, 0xff, 0xfb, 0xef, 0xff, 0x41})),
            "++//++//++//");
  EXPECT_EQ(attach_name(id_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), "AAECAwQFBgcI");
}

TEST(relay_requests, attach_bytes_with_and_without_port_in_host) {
  attach_fields f;
  f.uid = id_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  f.build = 6261;
  f.listen_port = 6881;
  f.host = "relay.example";
  f.port = 80;
  f.user = "alice";
  f.relay_password = "plumvase";
  std::string const auth = "Authorization: Basic YWxpY2U6cGx1bXZhc2U=\r\n";  // alice:plumvase
  EXPECT_EQ(attach_request(f),
            "POST /attach?name=AAECAwQFBgcI&clientid=0123456789&version=6261&p=6881&ip=10.10.10.10 "
            "HTTP/1.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: KVWebClient/353W(6261)\r\n"
            "Host: relay.example\r\n" +
                auth +
                "Content-Length: 19\r\n"
                "\r\n"
                "clientid=0123456789");

  f.port = 8080;
  f.cookie = "sid=1; Path=/; HttpOnly";
  EXPECT_EQ(attach_request(f),
            "POST /attach?name=AAECAwQFBgcI&clientid=0123456789&version=6261&p=6881&ip=10.10.10.10 "
            "HTTP/1.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Cookie: sid=1; Path=/; HttpOnly\r\n"
            "User-Agent: KVWebClient/353W(6261)\r\n"
            "Host: relay.example:8080\r\n" +
                auth +
                "Content-Length: 19\r\n"
                "\r\n"
                "clientid=0123456789");
}

TEST(relay_requests, registration_bytes_host_without_port_and_name_as_stored) {
  register_fields f;
  f.uid = id_of({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  f.build = 6261;
  f.host = "register.example";
  f.cookie = "c=2";
  f.user = "b&b";
  EXPECT_EQ(register_request(f),
            "POST /api/register HTTP/1.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Host: register.example\r\n"
            "Cookie: c=2\r\n"
            "User-Agent: KVWebClient/353W(6261)\r\n"
            "Content-Length: 45\r\n"
            "\r\n"
            "version=6261&username=b&b&clientid=9876543210");
}

TEST(relay_location, grammar_of_any_scheme) {
  struct row {
    char const* text;
    std::optional<relay_location> want;
  } const rows[] = {
      {"http://relay2.example/attach", relay_location{"relay2.example", 80}},
      {"http://relay2.example:8080/attach", relay_location{"relay2.example", 8080}},
      {"orvik://relay2.example:8080", relay_location{"relay2.example", 8080}},
      {"https://user:pw@relay2.example:65535/x?y", relay_location{"relay2.example", 65535}},
      {"http://a@b@relay2.example/", relay_location{"relay2.example", 80}},
      {"http://[::1]:81/", relay_location{"::1", 81}},
      {"http://relay2.example:70000/", std::nullopt},
      {"http://relay2.example:0/", std::nullopt},
      {"http://relay2.example:/", std::nullopt},
      {"http://relay2.example:8o/", std::nullopt},
      {"http://relay2.example:+80/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://user@:80/", std::nullopt},
      {"relay2.example:8080/attach", std::nullopt},
      {"://relay2.example/", std::nullopt},
      {"", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (auto const& r : rows) EXPECT_EQ(parse_location(r.text), r.want) << r.text;
}

TEST(relay_unknown_account, only_an_object_whose_code_equals) {
  struct row {
    std::string body;
    bool want;
  } const rows[] = {
      {R"({"code":"/api/attach/no_such_user"})", true},
      {R"({"error":"x","code":"/api/attach/no_such_user","n":[1,{"a":2}]})", true},
      {R"({"code":"/api/attach/no_such_user_x"})", false},
      {R"({"code":"x/api/attach/no_such_user"})", false},
      {R"({"message":"/api/attach/no_such_user"})", false},
      {R"({"inner":{"code":"/api/attach/no_such_user"}})", false},
      {R"(["/api/attach/no_such_user"])", false},
      {R"("/api/attach/no_such_user")", false},
      {R"({"code":"/api/attach/no_such_user")", false},  // truncated
      {"/api/attach/no_such_user", false},
      {"", false},
      {R"({"code":1})", false},
      {R"({"code":"/api/attach/no_such_user","code":"other"})", false},
      {R"({"deep":)" + std::string(100000, '[') + "}", false},
  };
  for (auto const& r : rows) EXPECT_EQ(is_no_such_user(r.body), r.want) << r.body.substr(0, 80);
}

TEST(query_param, first_key_that_equals_without_decoding) {
  struct row {
    char const* query;
    char const* name;
    char const* want;
  } const rows[] = {
      {"a=1&b=2", "b", "2"},     {"a=1&b=2", "c", ""}, {"x&a=1", "a", ""},    {"x&a=1", "x&a", "1"},
      {"a=&b=2", "a", ""},       {"a=1&", "b", ""},    {"a=1&a=2", "a", "1"}, {"A=1", "a", ""},
      {"a=%41+b", "a", "%41+b"}, {"", "a", ""},        {"a", "a", ""},        {"a==1", "a", "=1"},
      {"b=1&a=2&", "a", "2"},    {"=1&a=2", "", "1"},
  };
  for (auto const& r : rows)
    EXPECT_EQ(query_param(r.query, r.name), r.want) << r.query << " " << r.name;
}

TEST(relayed_route, by_path_then_srp_stage) {
  struct row {
    char const* target;
    relayed_route want;
    char const* value;
  } const rows[] = {
      {"/gui/keepalive", relayed_route::keepalive, ""},
      {"/gui/keepalive?t=1", relayed_route::keepalive, ""},
      {"/gui/srp/?user=alice", relayed_route::srp_begin, ""},
      {"/gui/srp/?pub=AB12", relayed_route::srp_public, "AB12"},
      {"/gui/srp/?verify=CD", relayed_route::srp_verify, "CD"},
      {"/gui/srp/?user=&pub=P", relayed_route::srp_public, "P"},
      {"/gui/srp/?x=1", relayed_route::srp_missing, ""},
      {"/gui/srp/", relayed_route::session, ""},
      {"/gui/srp/?", relayed_route::session, ""},
      {"/gui/srpx", relayed_route::session, ""},
      {"/gui/srp/a", relayed_route::session, ""},
      {"/gui/?action=list", relayed_route::session, ""},
      {"/gui", relayed_route::not_found, ""},
      {"/other", relayed_route::not_found, ""},
      {"/GUI/keepalive", relayed_route::not_found, ""},
  };
  for (auto const& r : rows) {
    auto const got = route_relayed(r.target);
    EXPECT_EQ(got.route, r.want) << r.target;
    EXPECT_EQ(got.value, r.value) << r.target;
  }
  auto const split = route_relayed("/gui/x?a=%20&b");
  EXPECT_EQ(split.path, "/gui/x");
  EXPECT_EQ(split.query, "a=%20&b");
}

}  // namespace
}  // namespace velmora::remote
