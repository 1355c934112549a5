// The query API of "/gui/": credentials, the token page, the token, the
// ping, unknown actions and the JSON reply with its failure paths.
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/version.hpp"
#include "core/base/exception_hook.hpp"
#include "libtorrent-webui/src/auth/no_auth.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "libtorrent-webui/src/webui/header_text.hpp"
#include "tests/support/wait.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace velmora::test {
namespace {

// The tests send requests to the fixture's server on loopback and compare replies, often byte for
// byte, so the order of the header lines is checked as well. Most of them use the fixture's
// webui_; where a fresh state or a failing account lookup is needed, the fixture's handlers are
// removed and another one takes their place. is_ui_running() serves as the trace of a list request
// that really ran. api_reply_test leaves credentials and tokens out and drives write_api_reply
// through a small handler, with the exception hook recording what could not be written.
class query_api_test : public webui_test {
 protected:
  void SetUp() override { start_server(); }

  // The exact page around the token. The div's id is what a script looks up to read the token.
  std::string token_page() const {
    return "<html><div id='token' style='display:none;'>" + token() + "</div></html>";
  }
};

// The length counts the body: {"build":10202} has 15 bytes, and ,"reply":"pong" adds 15 more.
std::string const pong_reply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 30\r\nVary: "
    "Origin\r\nConnection: close\r\n\r\n"
    "{\"build\":10202,\"reply\":\"pong\"}";
// The cause stands in the status line only; the body is empty.
std::string const invalid_token =
    "HTTP/1.1 400 Invalid Request (invalid token)\r\nVary: Origin\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
std::string const forbidden_page =
    "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 26\r\nContent-Type: text/html\r\n"
    "Connection: close\r\n\r\n<html>please log in</html>";

TEST_F(query_api_test, ping_needs_neither_credentials_nor_token_and_answers_only_pong) {
  EXPECT_EQ(get("/gui/?action=ping").raw, pong_reply);
  EXPECT_EQ(get("/gui/?action=ping&list=1").raw, pong_reply);
  // The parameter's name matches in either case and at either place in the query. Its value does
  // not: "Ping" is an unknown action further down.
  EXPECT_EQ(get("/gui/?list=1&Action=ping").raw, pong_reply);
  // With credentials and the token it is still only a pong.
  EXPECT_EQ(get("/gui/?action=ping&token=" + token(), admin_auth()).raw, pong_reply);
  // With credentials but without the token: no list either.
  EXPECT_EQ(get("/gui/?action=ping&list=1", admin_auth()).raw, pong_reply);
  // None of the requests so far ran the list, although some asked for it.
  EXPECT_FALSE(webui_->is_ui_running());
  // Only with credentials, token and list=1 together does the list run beside the ping.
  EXPECT_EQ(get("/gui/?action=ping&list=1&token=" + token(), admin_auth()).status(), 200);
  EXPECT_TRUE(webui_->is_ui_running());
}

TEST_F(query_api_test, credentials_decide_between_the_403_page_the_token_page_and_the_api) {
  std::string const local = "localauth=" + local_user() + ":";
  struct row {
    std::string target;
    std::string headers;
    int status;
  };
  // Credentials are checked before the token: a correct token with a wrong password still gives
  // 403. The ping exemption covers "/gui/" but not the token page. One character added after the
  // colon of the local credentials spoils them. The header's name and its scheme match in any
  // case, with extra spaces allowed between scheme and value, and the guest account is enough for
  // both the token page and the list.
  row const rows[] = {
      {"/gui/?", "", 403},
      {"/gui/?list=1", "", 403},
      {"/gui/?list=1&token=" + token(), basic_header("admin", "wrong"), 403},
      {"/gui/?list=1&token=" + token(), basic_header("nobody", "secret"), 403},
      {"/gui/?list=1&token=" + token(), "Authorization: Bearer abc\r\n", 403},
      {"/gui/token.html", "", 403},
      {"/gui/token.html?action=ping", "", 403},
      {"/gui/token.html?" + local + "x", "", 403},
      {"/gui/token.html", admin_auth(), 200},
      {"/gui/token.html", guest_auth(), 200},
      {"/gui/token.html?" + local, "", 200},
      {"/gui/token.html?action=ping",
       "AUTHORIZATION: BASIC   " + base64_encode("admin:secret") + "\r\n", 200},
      {"/gui/?list=1&token=" + token(), admin_auth(), 200},
      {"/gui/?list=1&token=" + token(), guest_auth(), 200},
      {"/gui/?list=1&token=" + token() + "&" + local, "", 200},
  };
  for (auto const& r : rows) {
    auto const reply = get(r.target, r.headers);
    EXPECT_EQ(reply.status(), r.status) << r.target << " " << r.headers;
    // A missing header, a wrong password, an unknown user and a foreign scheme all get the same
    // bytes.
    if (r.status == 403) {
      EXPECT_EQ(reply.raw, forbidden_page) << r.target;
    }
  }
  EXPECT_EQ(
      get("/gui/token.html", admin_auth()).raw,
      "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Length: " + std::to_string(token_page().size()) +
          "\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + token_page());
}

TEST_F(query_api_test, the_token_comes_from_the_query_or_the_header) {
  std::string const ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\nVary: "
      "Origin\r\nConnection: close\r\n\r\n"
      "{\"build\":10202}";
  struct row {
    std::string query;
    std::string headers;
    std::string expected;
  };
  // The token must match as a whole: one character more at the end or one less at the start is
  // refused. The header's name matches in any case. The queries avoid a positive list value, so
  // that the accepted replies stay at the 15 bytes of ok.
  row const rows[] = {
      {"token=" + token(), "", ok},
      {"list=0&token=" + token(), "", ok},
      {"x=1", "X-Vlweb-Token: " + token() + "\r\n", ok},
      {"x=1", "x-vlweb-token: " + token() + "\r\n", ok},
      {"x=1", "", invalid_token},
      {"token=", "", invalid_token},
      {"token=" + token() + "0", "", invalid_token},
      {"token=" + token().substr(1), "", invalid_token},
      {"x=1", "X-Vlweb-Token: " + token() + "0\r\n", invalid_token},
      // An empty token in the query hides a correct header.
      {"token=", "X-Vlweb-Token: " + token() + "\r\n", invalid_token},
  };
  for (auto const& r : rows)
    EXPECT_EQ(get("/gui/?" + r.query, admin_auth() + r.headers).raw, r.expected)
        << r.query << " " << r.headers;
  // After a request the handler holds the services of the server that passed it on.
  EXPECT_EQ(webui_->last_services(), &server_->services());
}

TEST_F(query_api_test, unknown_actions_get_the_sanitised_notice_unless_a_list_was_made) {
  // Credentials and token are valid in every row, so only the action and the list value decide the
  // reply.
  auto const ask = [&](std::string const& query) {
    return get("/gui/?" + query + "&token=" + token(), admin_auth());
  };
  struct row {
    std::string query;
    // No value means that the header must be absent.
    std::optional<std::string> notice;
  };
  // Both "+" and "%20" decode to a space. The notice is made from the decoded text, so a line
  // break kept in it would start a header line of its own: "a%0d%0aSet-Cookie:..." has to stay
  // within the one line as "aSet-Cookie:...". A list value that reads as zero or as no number
  // leaves the notice in place.
  row const rows[] = {
      {"action=Start", "unknown action: Start"},
      {"action=Ping", "unknown action: Ping"},
      {"action=no+such%20thing", "unknown action: no such thing"},
      // Line breaks and bytes outside printable ASCII are dropped.
      {"action=a%0d%0aSet-Cookie:%20x=1%01%7f%ff%c3%a9b", "unknown action: aSet-Cookie: x=1b"},
      {"action=" + std::string(127, 'q'), "unknown action: " + std::string(127, 'q')},
      // 128 characters or more: as if there were no action.
      {"action=" + std::string(128, 'q'), std::nullopt},
      {"action=", std::nullopt},
      {"action=Start&list=1", std::nullopt},
      {"action=Start&list=0", "unknown action: Start"},
      {"action=Start&list=abc", "unknown action: Start"},
      {"action=Start&list=", "unknown action: Start"},
  };
  for (auto const& r : rows) {
    auto const reply = ask(r.query);
    EXPECT_EQ(reply.status(), 200) << r.query;
    // A list request answers with the list as well.
    if (r.query.find("list=1") == std::string::npos) {
      EXPECT_EQ(reply.body(), "{\"build\":10202}") << r.query;
    } else {
      // rfind from position 0 tests for a prefix. The comma after 10202 shows that more members
      // follow.
      EXPECT_EQ(reply.body().rfind("{\"build\":10202,", 0), 0u) << r.query;
    }
    EXPECT_EQ(reply.header("Noxel-Notice"), r.notice) << r.query;
  }
  // The notice comes after the length and before the CORS lines.
  EXPECT_EQ(ask("action=Start").raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
            "Noxel-Notice: unknown action: Start\r\nVary: Origin\r\nConnection: "
            "close\r\n\r\n{\"build\":10202}");
}

TEST_F(query_api_test, the_list_runs_only_for_a_value_of_one_or_more) {
  struct row {
    std::string value;
    bool lists;
  };
  // Reading stops at the first character that is no digit, so "7x" counts as 7, and the space of
  // "%201" is skipped. The ten digits of the last row run no list although the number is above
  // one.
  row const rows[] = {{"0", false}, {"abc", false}, {"", false},    {"-3", false},
                      {"1", true},  {"7x", true},   {"%201", true}, {"1234567890", false}};
  for (auto const& r : rows) {
    // A new handler for each row: once a list has run, is_ui_running() could no longer tell what
    // the next row did.
    velmora::velmora_webui fresh(*ses_, nullptr, nullptr, nullptr, nullptr, nullptr, auth_.get());
    // With the fixture's handlers gone, the request can only reach the new one.
    server_->remove_handler(webui_.get());
    server_->remove_handler(store_http_.get());
    server_->remove_handler(&unclaimed_);
    server_->add_handler(&fresh);
    EXPECT_EQ(get("/gui/?list=" + r.value + "&token=" + token(), admin_auth()).status(), 200);
    EXPECT_EQ(fresh.is_ui_running(), r.lists) << r.value;
    // The server holds a plain pointer, so the handler must leave it before the end of the loop
    // body destroys it.
    server_->remove_handler(&fresh);
  }
}

TEST_F(query_api_test, an_exception_in_a_request_is_logged_and_answered_500_by_the_server) {
  class throwing_auth : public velmora::auth_interface {
   public:
    // Thrown during the credential check, before the token is looked at. The request below has no
    // token, yet it gets 500 and not 400.
    velmora::permissions_interface const* find_user(std::string_view,
                                                    std::string_view) const override {
      throw std::runtime_error("accounts unavailable");
    }
    std::string const& cookie_name() const override { return name_; }
    // A member, because cookie_name() returns a reference to it.
    std::string name_ = "localauth";
  } broken;
  velmora::velmora_webui webui(*ses_, webui_log_.logger(), nullptr, nullptr, nullptr, nullptr,
                               &broken);
  server_->remove_handler(webui_.get());
  server_->remove_handler(store_http_.get());
  server_->remove_handler(&unclaimed_);
  server_->add_handler(&webui);
  EXPECT_EQ(get("/gui/?list=1", admin_auth()).raw,
            "HTTP/1.1 500 Internal Server Error\r\nVary: Origin\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // webui and broken are locals that the server reaches by pointer, so it stops before they go out
  // of scope. The log is counted after that.
  server_->stop();
  EXPECT_EQ(webui_log_.count_containing("error Exception thrown accounts unavailable "), 1);
}

// The action is called directly, without HTTP. It adds only its own members to the reply: "build"
// is missing here, unlike in the pong over HTTP. An unknown name returns false and leaves the
// object as it was.
TEST_F(query_api_test, call_action_finds_rows_by_exact_name) {
  nlohmann::json reply = nlohmann::json::object();
  EXPECT_TRUE(webui_->call_action("ping", reply, "", &velmora::full_permissions::instance()));
  EXPECT_EQ(reply, nlohmann::json({{"reply", "pong"}}));
  nlohmann::json other = nlohmann::json::object();
  EXPECT_FALSE(webui_->call_action("Ping", other, "", &velmora::full_permissions::instance()));
  EXPECT_FALSE(webui_->call_action("", other, "", &velmora::full_permissions::instance()));
  EXPECT_TRUE(other.empty());
}

TEST_F(query_api_test, peer_id_version_and_ui_activity) {
  // Empty until the first refresh.
  EXPECT_EQ(webui_->peer_id(), "");
  webui_->refresh_peer_id();
  std::string const id = webui_->peer_id();
  // 20 bytes, written as two lowercase hex digits each.
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The engine's fingerprint leads the id ("-LT" of the test engine).
  EXPECT_EQ(id.substr(0, 6), "2d4c54");

  webui_->set_version(std::string(version::full));
  webui_->set_new_version("1.6.0.1");
  EXPECT_EQ(webui_->version(), version::full);
  EXPECT_EQ(webui_->new_version(), "1.6.0.1");

  EXPECT_FALSE(webui_->is_ui_running());
  // Marks the activity that a list request leaves behind, without sending one.
  webui_->mark_ui_active();
  EXPECT_TRUE(webui_->is_ui_running());
  EXPECT_EQ(webui_->list_mode(), 1);
}

// The reply writer on a server of its own: a reply that cannot be written as
// JSON becomes the plain-text message and goes to the exception hook.
class api_reply_test : public webui_test {
 protected:
  void SetUp() override {
    // Set before the server starts, so that no request can fail unrecorded. Port 0 below lets the
    // system choose a free port.
    set_exception_hook([this](nlohmann::json const& body) {
      std::lock_guard lock(mutex_);
      hooked_.push_back(body);
    });
    server_->add_handler(&writer_);
    server_->start(0, std::nullopt, 2);
    ASSERT_TRUE(server_->is_running());
  }
  // The hook captures this and would outlive the fixture if it stayed set.
  void TearDown() override { set_exception_hook(nullptr); }

  // Answers any path with the fields below. The tests change them only between requests, after
  // get() has returned.
  struct writer : http_handler {
    nlohmann::json reply;
    std::optional<std::string> notice;
    // The request parameter that the report names: "api" holds the key, and a member called like
    // the key holds the value.
    std::string key, value;
    bool handle_http(velmora::http_request& req) override {
      write_api_reply(req, reply, notice, key, value);
      return true;
    }
  } writer_;
  // Guards hooked_, which the hook fills while the server handles a request.
  std::mutex mutex_;
  std::vector<nlohmann::json> hooked_;
};

TEST_F(api_reply_test, invalid_utf8_gives_the_message_body_and_reports_to_the_hook) {
  // The bad byte is in a member's name, not in a value. It follows "name" at indexes 0 to 3, hence
  // the index 4 in the message.
  writer_.reply = {{"build", 10202}, {"torrents", {{"name\xff", 1}}}};
  writer_.key = "list";
  writer_.value = "1";
  std::string const message = "[json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFF";
  // The status stays 200, so a client can tell the failure only by this body.
  std::string const body = "{ \"message\": \"exception: " + message + "\" }";
  EXPECT_EQ(get("/x").raw, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nVary: Origin\r\nConnection: close\r\n\r\n" + body);

  // 0xC3 opens a sequence of two bytes, but the string ends there.
  writer_.reply = {{"build", 10202}, {"x", "ok \xc3"}};
  writer_.key = "action";
  writer_.value = "getfiles";
  EXPECT_EQ(get("/x").status(), 200);

  writer_.reply = {{"build", 10202}, {"x", "bad"}};
  writer_.key = "";
  writer_.value = "";
  // 0xE2 opens a sequence of three bytes, but 0x28 cannot continue it.
  writer_.reply["x"] = std::string("\xe2\x28\xa1");
  EXPECT_EQ(get("/x").status(), 200);

  std::lock_guard lock(mutex_);
  ASSERT_EQ(hooked_.size(), 3u);
  EXPECT_EQ(hooked_[0], nlohmann::json({{"api", "list"}, {"list", "1"}, {"exception", message}}));
  EXPECT_EQ(hooked_[1]["api"], "action");
  EXPECT_EQ(hooked_[1]["action"], "getfiles");
  EXPECT_EQ(hooked_[2]["api"], "");
  EXPECT_EQ(hooked_[2][""], "");
  // "api", the member named by the key, and "exception".
  EXPECT_EQ(hooked_[2].size(), 3u);
}

TEST_F(api_reply_test, valid_replies_are_compact_sorted_and_keep_utf8_as_it_is) {
  // Given out of order on purpose: the members of a nlohmann::json object are kept sorted by name,
  // so the build number does not come first here.
  writer_.reply = {{"zeta", 1}, {"build", 10202}, {"alpha\xc3\xa9", {1, 2}}, {"reply", "pong"}};
  writer_.notice = "x";
  auto const reply = get("/x");
  EXPECT_EQ(reply.body(),
            "{\"alpha\xc3\xa9\":[1,2],\"build\":10202,\"reply\":\"pong\",\"zeta\":1}");
  // The writer puts the prefix in front; the caller passes the bare action name.
  EXPECT_EQ(reply.header("Noxel-Notice"), "unknown action: x");
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(hooked_.empty());
}

TEST(header_safe_text, keeps_printable_ascii_only) {
  EXPECT_EQ(header_safe_text("plain name-1_2.3"), "plain name-1_2.3");
  // The explicit length of 12 carries the string past its zero byte. Tab and 0x7F are dropped too,
  // while "~", the last printable character, stays.
  EXPECT_EQ(header_safe_text(std::string("a\r\nb\0c\td\x7f\x80\xff~", 12)), "abcd~");
  EXPECT_EQ(header_safe_text(""), "");
}

}  // namespace
}  // namespace velmora::test
