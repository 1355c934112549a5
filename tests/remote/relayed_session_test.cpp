// Requests of logged-in remote sessions: encrypted bodies both ways, the
// token, the API call with its form, the clear errors, and the relay worker
// that runs the calls away from the network thread.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "tests/remote/login_fixture.hpp"

namespace velmora::test {
namespace {

class session_test : public login_test {
 protected:
  // The channel open and a browser logged in.
  void login(std::optional<remote_options> o = std::nullopt) {
    open(std::move(o));
    ASSERT_TRUE(b.login(vectors::user, vectors::password));
    ASSERT_EQ(b.token().size(), 64u);
  }

  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (auto const& c : calls->calls()) out.push_back(c.what);
    return out;
  }

  remote_browser b = browser();
};

TEST_F(session_test, answers_are_sealed_at_the_session_counter_which_grows_by_their_blocks) {
  login();
  // The token page (122 bytes: 8 blocks) was the session's first answer.
  auto const page = b.get("/gui/token.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->raw.header("Content-Type"), "text/html");
  EXPECT_EQ(page->raw.header("X-kv-seq"), "8");
  EXPECT_EQ(page->body,
            "<html><div id='token' style='display:none;'>" + b.token() + "</div></html>");
  EXPECT_EQ(page->raw.body.size(), 2 * page->body.size());
  EXPECT_EQ(page->raw.header("Content-Length"), std::to_string(page->raw.body.size()));
  EXPECT_EQ(page->raw.body.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A 33-byte reply takes three blocks: s, then s + 3.
  auto const first = b.api("action=size33");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, R"({"build":10202,"x":"12345678901"})");
  EXPECT_EQ(first->raw.header("Content-Type"), "text/plain");
  EXPECT_EQ(first->raw.header("X-kv-seq"), "16");
  auto const second = b.api("action=ping");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->raw.header("X-kv-seq"), "19");
  EXPECT_EQ(second->body, R"({"build":10202,"reply":"pong"})");
}

TEST_F(session_test, request_bodies_are_opened_at_the_offset_the_sender_chose) {
  login();
  std::string const form = "--B\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" +
                           b.token() +
                           "\r\n--B\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\nAB";
  struct row {
    char const* name;
    std::uint64_t offset;
    std::string seq_header;  // sent as X-Kv-Seq
    bool uppercase;
    unsigned status;
  } const rows[] = {
      {"lowercase hex", 5, "5", false, 200},
      {"uppercase hex", 1000, "1000", true, 200},
      {"the header's leading digits", 77, "77abc", false, 200},
      {"no digits: offset 0", 0, "none", false, 200},
      // A replayed body under another offset opens to other bytes.
      {"wrong offset", 6, "5", false, 403},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const sealed = b.keystream(std::vector<std::uint8_t>(form.begin(), form.end()), r.offset);
    std::string hex;
    for (auto c : sealed) {
      static char const* lower = "0123456789abcdef";
      static char const* upper = "0123456789ABCDEF";
      auto const* d = r.uppercase ? upper : lower;
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    auto const a = relay.exchange(
        "POST /gui/?action=ping HTTP/1.1\r\nCookie: GUID=" + b.guid() +
        "\r\nContent-Type: multipart/form-data; boundary=B\r\nX-Kv-Seq: " + r.seq_header +
        "\r\nContent-Length: " + std::to_string(hex.size()) + "\r\n\r\n" + hex);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << a->body;
    ASSERT_TRUE(a->header("X-kv-seq"));  // encrypted either way
  }
  // The fields of the opened form joined the query.
  auto const c = calls->calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.front().args, "action=ping&hash=AB");
}

TEST_F(session_test, clear_errors_and_refusals) {
  login();
  auto const token = b.token();
  struct row {
    char const* name;
    std::string request;
    unsigned status;
    std::string body;  // decrypted when the answer is sealed
    bool sealed;
  };
  std::string const cookie = "Cookie: GUID=" + b.guid() + "\r\n";
  std::vector<row> const rows = {
      {"odd hex length",
       "POST /gui/ HTTP/1.1\r\n" + cookie + "X-Kv-Seq: 1\r\nContent-Length: 3\r\n\r\nabc", 400,
       "Invalid encoding in request body", false},
      {"not hex",
       "POST /gui/ HTTP/1.1\r\n" + cookie + "X-Kv-Seq: 1\r\nContent-Length: 4\r\n\r\nabzz", 400,
       "Invalid encoding in request body", false},
      {"no boundary",
       "POST /gui/ HTTP/1.1\r\n" + cookie + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       403, "Invalid token", true},
      {"unknown GUID", "GET /gui/token.html HTTP/1.1\r\nCookie: GUID=nobody\r\n\r\n", 404,
       "User session not found", false},
      {"other path", "GET /gui/other HTTP/1.1\r\n" + cookie + "\r\n", 404, "", false},
      {"/gui/srp/ without a query", "GET /gui/srp/ HTTP/1.1\r\n" + cookie + "\r\n", 404, "", false},
      {"/gui/srpx", "GET /gui/srpx HTTP/1.1\r\n" + cookie + "\r\n", 404, "", false},
      {"/gui/srp/a", "GET /gui/srp/a?user=x HTTP/1.1\r\n" + cookie + "\r\n", 404, "", false},
      {"/gui/srp/ without a query, no cookie", "GET /gui/srp/ HTTP/1.1\r\n\r\n", 400, "No GUID",
       false},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const raw = relay.exchange(r.request);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, r.status);
    EXPECT_EQ(raw->header("X-kv-seq").has_value(), r.sealed);
    if (!r.sealed) {
      EXPECT_EQ(raw->body, r.body);
    }
  }
  // The sealed refusals, through the browser.
  struct form_row {
    char const* name;
    std::optional<std::string> token;
    std::vector<std::pair<std::string, std::string>> fields;
    bool token_last;
    bool closing;
    unsigned status;
  } const forms[] = {
      {"the token", std::nullopt, {}, false, true, 200},
      {"a wrong token", std::string(64, '0'), {}, false, true, 403},
      {"a token of another length", token.substr(1), {}, false, false, 403},
      {"token last, closing delimiter", std::nullopt, {{"a", "1"}}, true, true, 403},
      {"token last, no closing delimiter", std::nullopt, {{"a", "1"}}, true, false, 200},
      {"token, then another part", std::nullopt, {{"a", "1"}}, false, true, 200},
  };
  for (auto const& f : forms) {
    SCOPED_TRACE(f.name);
    auto const a = b.api("action=ping", f.fields, f.token, f.token_last, f.closing);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, f.status);
    EXPECT_TRUE(a->raw.header("X-kv-seq"));
    EXPECT_EQ(a->body, f.status == 403 ? "Invalid token" : R"({"build":10202,"reply":"pong"})");
  }
  // Private-network preflights are allowed on every session answer.
  auto const pna =
      relay.exchange("GET /gui/x HTTP/1.1\r\nAccess-Control-Request-Private-Network: true\r\n\r\n");
  ASSERT_TRUE(pna);
  EXPECT_EQ(pna->header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(session_test, the_api_call_runs_the_action_then_the_list) {
  login();
  struct row {
    char const* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned status;
    std::string body;
    std::vector<std::string> calls;
  };
  std::vector<row> const rows = {
      {"add-file is refused", "action=add-file", {}, 501, R"({"build":10202})", {}},
      {"an unknown action changes nothing",
       "action=nothing",
       {},
       200,
       R"({"build":10202})",
       {"nothing"}},
      {"list=1", "list=1", {}, 200, R"({"build":10202,"torrents":[]})", {"list"}},
      {"list=0 lists nothing", "list=0", {}, 200, R"({"build":10202})", {}},
      {"list=07x lists", "list=07x", {}, 200, R"({"build":10202,"torrents":[]})", {"list"}},
      {"the action, then the list",
       "action=ping&list=1",
       {},
       200,
       R"({"build":10202,"reply":"pong","torrents":[]})",
       {"ping", "list"}},
      {"form fields join the query",
       "list=1",
       {{"action", "ping"}},
       200,
       R"({"build":10202,"reply":"pong","torrents":[]})",
       {"ping", "list"}},
      // With an empty query the first key read is "&action".
      {"&action does not run", "", {{"action", "ping"}}, 200, R"({"build":10202})", {}},
      {"a throwing action", "action=throw", {}, 500, "", {"throw"}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto const before = calls->calls().size();
    // No closing delimiter: it would stay in the last field's value.
    auto const a = b.api(r.query, r.fields, std::nullopt, false, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    EXPECT_EQ(a->raw.header("X-kv-seq").has_value(), !r.body.empty());
    auto const now = actions();
    EXPECT_EQ(
        std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()),
        r.calls);
  }
  EXPECT_EQ(calls->calls().back().args, "action=throw");
  EXPECT_EQ(log.count_containing("Exception thrown action failed"), 1);
  // The channel goes on after the failure.
  auto const next = b.api("action=ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(session_test, a_reply_that_is_not_utf8_is_answered_as_the_local_api_does) {
  login();
  auto const a = b.api("action=bad-text");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_TRUE(a->body.starts_with("{ \"message\": \"exception: ")) << a->body;
}

TEST_F(session_test, a_long_action_leaves_the_network_thread_free_and_stop_ends_it) {
  auto o = login_options();
  o.end_long_actions = [c = calls] { c->release.count_down(); };
  login(o);
  // The blocking call is sent on the fake's thread; its answer never comes.
  auto pending = std::async(std::launch::async, [&] { return b.api("action=block"); });
  calls->entered.wait();
  // The engine's thread goes on meanwhile.
  std::promise<void> ran;
  boost::asio::post(io.context(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Stop returns: it ends the long action, then waits for it.
  client->stop();
  EXPECT_EQ(pending.get(), std::nullopt);  // the channel closed without an answer
  EXPECT_EQ(actions(), (std::vector<std::string>{"block"}));
}

TEST_F(session_test, a_new_attach_drops_the_answer_of_the_old_channel) {
  login();
  auto pending = std::async(std::launch::async, [&] { return b.api("action=block"); });
  calls->entered.wait();
  // A rename re-attaches: the old channel closes, a new one opens.
  set_user("someone-else");
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(2));
  EXPECT_EQ(pending.get(), std::nullopt);
  calls->release.count_down();
  // The session outlives the channel; the next call waits for the blocked
  // one and its answer is the next call's, not the dropped one.
  auto const next = b.api("action=ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_EQ(next->body, R"({"build":10202,"reply":"pong"})");
  EXPECT_EQ(actions(), (std::vector<std::string>{"block", "ping"}));
  EXPECT_EQ(log.count_containing("Error sending response"), 0);
}

}  // namespace
}  // namespace velmora::test
