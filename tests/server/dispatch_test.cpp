// Handler order, unclaimed requests, failures at the callback boundary and
// the other callbacks civetweb forwards.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "tests/server/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Registers small handlers on a live server and checks how each request travels through them: they
// are asked in the order they were added until one returns true, and civetweb answers when none
// does. Further tests follow exceptions out of a handler, the end-of-request callback and
// websocket upgrades. Handlers run on worker threads, so what they record reaches the test through
// a mutex or atomics. Callbacks capture locals of the test by reference, so the server must not
// call them once those are gone.
class dispatch_test : public server_test {
 protected:
  std::mutex mutex_;
  std::vector<std::string> trace_;  // guarded by mutex_

  void note(std::string s) {
    std::lock_guard lock(mutex_);
    trace_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while workers may still add
  // notes.
  std::vector<std::string> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
};

// Returns true so that a handler can write "condition && reply_text(...)": the reply is written,
// and the request claimed, only when the condition holds.
bool reply_text(velmora::http_request& req, std::string_view text) {
  req.write_fmt("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
  return true;
}

TEST_F(dispatch_test, first_claiming_handler_answers_in_registration_order) {
  // The returned reference is kept because remove_handler identifies a handler by its address.
  auto& a = add([this](velmora::http_request& req) {
    note("a");
    return req.raw_path() == "/a" && reply_text(req, "A");
  });
  add([this](velmora::http_request& req) {
    note("b");
    return req.raw_path().starts_with("/a") && reply_text(req, "B");
  });
  start();
  EXPECT_EQ(send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n").body(), "A");
  EXPECT_EQ(send("GET /ab HTTP/1.1\r\nHost: h\r\n\r\n").body(), "B");
  // "/a" stops at the first handler and leaves one "a". "/ab" is declined there and goes on to the
  // second, leaving "a" and "b".
  EXPECT_EQ(trace(), (std::vector<std::string>{"a", "a", "b"}));

  // Removal takes effect for the next request, also while running.
  server_.remove_handler(&a);
  // Removing a handler that is already gone must do nothing.
  server_.remove_handler(&a);
  EXPECT_EQ(send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n").body(), "B");
}

TEST_F(dispatch_test, unclaimed_request_gets_civetwebs_error_and_no_files) {
  add([](velmora::http_request&) { return false; });
  // A real file with known content makes a leak visible. Its text is also part of two of the
  // targets, so an error page that repeats the path would fail the search as well.
  write_text(sandbox().path() / "secret.txt", "secret");
  start();
  for (auto const* target : {"/foo", "/secret.txt", "/../secret.txt"}) {
    auto const reply = send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(reply.closed);
    EXPECT_GE(reply.status(), 400) << target;
    EXPECT_EQ(reply.raw.find("secret"), std::string::npos);
  }
}

TEST_F(dispatch_test, exception_before_writing_becomes_500_with_cors_headers) {
  add([](velmora::http_request& req) -> bool {
    if (req.raw_path() == "/throw") throw std::runtime_error("boom");
    // An int does not derive from std::exception and has no message, so it needs a catch of its
    // own and is logged as "unknown exception".
    if (req.raw_path() == "/throw-int") throw 42;
    return reply_text(req, "ok");
  });
  start();
  auto const reply =
      send("GET /throw HTTP/1.1\r\nHost: h\r\nOrigin: http://127.0.0.1:38565\r\n\r\n");
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 500 Internal Server Error\r\nVary: Origin\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:38565\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(send("GET /throw-int HTTP/1.1\r\nHost: h\r\n\r\n").status(), 500);
  EXPECT_NE(log_text().find("boom"), std::string::npos);
  EXPECT_NE(log_text().find("unknown exception"), std::string::npos);
  // The server lives on.
  EXPECT_EQ(send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n").body(), "ok");
}

TEST_F(dispatch_test, exception_after_writing_cuts_the_connection) {
  add([](velmora::http_request& req) -> bool {
    // Promises 1000 bytes but sends 7, so the client can tell from the early close that the reply
    // is incomplete.
    req.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    throw std::runtime_error("midway");
  });
  start();
  auto const reply = send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  // Exactly what the handler wrote: no 500 is appended to a begun reply.
  EXPECT_EQ(reply.raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\npartial");
  EXPECT_NE(log_text().find("midway"), std::string::npos);
}

TEST_F(dispatch_test, one_request_per_connection_even_when_asked_to_keep_alive) {
  add([](velmora::http_request& req) { return reply_text(req, std::string(req.raw_path())); });
  start();
  // Both requests go out in one send, so the second is already waiting when the first is answered.
  // It must be dropped, not served.
  auto const reply = send(
      "GET /one HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"
      "GET /two HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.body(), "/one");
  // The client is told, so it sends its next request on a new connection.
  EXPECT_EQ(reply.raw, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n/one");
}

TEST_F(dispatch_test, end_of_request_reaches_every_handler) {
  std::atomic<int> ends_a{0}, ends_b{0};
  add([](velmora::http_request& req) { return reply_text(req, "x"); }).on_end =
      [&](velmora::http_request const&) { ++ends_a; };
  // This handler declines every request, yet its on_end must run too: the callback does not depend
  // on who answered.
  add([](velmora::http_request&) { return false; }).on_end = [&](velmora::http_request const&) {
    ++ends_b;
  };
  start();
  send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client can have the full reply before the worker reaches the end callbacks, so the counts
  // are waited for.
  EXPECT_TRUE(wait_until([&] { return ends_a == 2 && ends_b == 2; }));
  server_.stop();
}

TEST_F(dispatch_test, websocket_upgrade_goes_to_the_accepting_handler) {
  std::atomic<int> frames{0};
  std::string got;  // written by the worker, read after frames changes
  auto& h = add([](velmora::http_request&) { return false; });
  h.on_websocket_connect = [](velmora::http_request& req) { return req.raw_path() == "/ws"; };
  h.on_websocket_data = [&](int bits, std::string_view data) {
    // The low four bits of the first frame byte are the opcode, and 1 means text: 0x81 & 0x0f is
    // 1. Other frames, such as a close, are not counted.
    if ((bits & 0x0f) == 1) {
      // The string is stored before the counter changes. The atomic increment publishes it, so the
      // test may read it without a lock once it sees 1.
      got = data;
      ++frames;
    }
    return true;
  };
  start();
  std::string const upgrade =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  {
    raw_connection c(port());
    ASSERT_TRUE(c.send_all("GET /ws" + upgrade));
    // An upgraded connection stays open, so the time limit ends this read, not a close by the
    // server.
    auto const reply = c.read_all(std::chrono::milliseconds(500));
    EXPECT_EQ(reply.status(), 101);
    // A masked text frame "hi" (mask 0).
    std::string const frame("\x81\x82\0\0\0\0hi", 8);
    // Clients must mask their frames, and a zero mask leaves the payload unchanged. Two header
    // bytes, four mask bytes and two payload bytes make 8, a length given explicitly because the
    // zeros would end a C string early.
    ASSERT_TRUE(c.send_all(frame));
    EXPECT_TRUE(wait_until([&] { return frames == 1; }));
    EXPECT_EQ(got, "hi");
  }
  auto const refused = raw_http_exchange(port(), "GET /other" + upgrade);
  EXPECT_NE(refused.status(), 101);
  // Stopped here, while the frame counter and the string that the callbacks refer to still exist.
  server_.stop();
}

}  // namespace
}  // namespace velmora::test
