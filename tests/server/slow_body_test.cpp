// Clients that send request bodies slowly, never, or not at all to a handler
// that wants none: the server answers, closes, and keeps its workers.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/server/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr char const* good_auth = "Authorization: Basic good\r\n";

// "/ping" answers without reading any body. "/upload" refuses callers
// without the right header and bodies above 4 KiB before reading a byte,
// and otherwise reads the body whole and answers with its length.
class slow_body_test : public server_test {
 protected:
  void SetUp() override {
    server_.set_body_limits({.grace = 300ms, .min_bytes_per_second = 1 << 20});
    add([this](velmora::http_request& req) {
      if (req.raw_path() == "/ping") return answer(req, "200 OK", "pong");
      if (req.raw_path() != "/upload") return false;
      if (req.header("Authorization") != "Basic good") return answer(req, "403 Forbidden", "");
      if (req.content_length() > 4096) return answer(req, "413 Payload Too Large", "");
      std::size_t got = 0;
      std::vector<char> buffer(1024);
      for (int i = 0; i < 4096; ++i) {
        auto const n = req.read(buffer);
        if (n < 0) {
          ++failed_reads_;
          return true;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return answer(req, "200 OK", std::to_string(got));
    });
    start(4);
  }

  static bool answer(velmora::http_request& req, std::string_view status, std::string_view body) {
    req.write_fmt("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
    return true;
  }

  // A connection that sends head and the start of a body, then neither sends
  // nor closes: only the server can end it.
  std::unique_ptr<raw_connection> open(std::string_view head, std::string_view body_start) {
    auto c = std::make_unique<raw_connection>(port());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->send_all(std::string(head) + std::string(body_start)));
    return c;
  }

  std::atomic<int> failed_reads_{0};
};

TEST_F(slow_body_test, bodies_not_wanted_or_too_slow_are_not_awaited) {
  struct row {
    char const* what;
    std::string head;
    std::string body_start;
    int status;                       // 0: no reply, the connection is cut
    std::optional<std::string> body;  // none: civetweb's own text
  };
  std::vector<row> const rows = {
      {"a handler that wants no body",
       "POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x", 200, "pong"},
      {"a chunked body nobody reads",
       "POST /ping HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nab", 200,
       "pong"},
      {"no credentials: refused before the body",
       "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x", 403, ""},
      {"too large: refused before the body",
       fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\n{}Content-Length: 100000\r\n\r\n",
                   good_auth),
       "x", 413, ""},
      {"a path no handler claims",
       "POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x", 404,
       std::nullopt},
      {"a body that stops coming",
       fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\n{}Content-Length: 1000\r\n\r\n", good_auth),
       std::string(10, 'x'), 0, std::nullopt},
      {"a body sent whole",
       fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\n{}Content-Length: 1000\r\n\r\n", good_auth),
       std::string(1000, 'x'), 200, "1000"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = open(r.head, r.body_start);
    auto const reply = c->read_all(20s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status(), r.status);
    if (r.body) {
      EXPECT_EQ(reply.body(), *r.body);
    }
  }
  // The client sees the cut connection as soon as the socket is shut down;
  // the handler's failing read may return a moment later on its worker.
  EXPECT_TRUE(wait_until([&] { return failed_reads_.load() >= 1; }, 20s))
      << "the handler never saw its read fail";
  EXPECT_EQ(failed_reads_.load(), 1);
  EXPECT_EQ(server_.bodies().cut_count(), 1u);
}

TEST_F(slow_body_test, clients_that_never_send_their_bodies_leave_the_workers_free) {
  // Three times as many as there are workers, all at once and all kept
  // open by their clients.
  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < 12; ++i)
    clients.push_back(
        open("POST /ping HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x"));
  for (auto& c : clients) {
    auto const reply = c->read_all(20s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status(), 200);
  }
  EXPECT_EQ(send("GET /ping HTTP/1.1\r\nHost: h\r\n\r\n").status(), 200);
}

}  // namespace
}  // namespace velmora::test
