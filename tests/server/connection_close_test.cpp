// The server answers one request per connection, so every reply says
// "Connection: close": an HTTP/1.1 client would otherwise send its next
// request on a connection the server is closing.
#include <atomic>
#include <string>
#include <vector>

#include "tests/server/server_fixture.hpp"

namespace velmora::test {
namespace {

// Runs one fixed request per table row against a live server and compares the raw bytes the client
// receives with the expected reply. The handler replays the row's writes exactly as split, so the
// rows show how the server finds the end of the head across write calls and puts its header in
// front of the blank line. The test thread selects the row through a shared atomic index and waits
// for each reply before moving on.
class connection_close_test : public server_test {};

TEST_F(connection_close_test, every_head_names_the_close_exactly_once) {
  struct row {
    char const* name;
    std::vector<std::string> writes;  // the handler's writes, in order
    std::string expected;
  };
  std::vector<row> const rows = {
      {"one write",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"head in pieces, blank line split",
       {"HTTP/1.1 404 Not Found\r", "\nVary: Origin\r\n", "Content-Length: 0\r\n\r", "\n"},
       "HTTP/1.1 404 Not Found\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"already closing",
       {"HTTP/1.1 400 Bad\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
       "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"named in another case",
       {"HTTP/1.1 200 OK\r\nCONNECTION: close\r\nContent-Length: 0\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nCONNECTION: close\r\nContent-Length: 0\r\n\r\n"},
      {"body with a blank line and a header-like line",
       {"HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n", "a\r\n\r\nConnection: x\r\n\r\nend!!"},
       "HTTP/1.1 200 OK\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
       "a\r\n\r\nConnection: x\r\n\r\nend!!"},
      {"a header value that only mentions it",
       {"HTTP/1.1 200 OK\r\nX-Note: Connection: none\r\nContent-Length: 0\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nX-Note: Connection: none\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"a head the handler never ends goes out as it is",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
  };
  std::atomic<std::size_t> current{0};
  add([&](velmora::http_request& req) {
    // A write reports success even when it ends inside the head, as the piece "HTTP/1.1 404 Not
    // Found\r" does.
    for (auto const& w : rows[current].writes) EXPECT_TRUE(req.write(w));
    return true;
  });
  start();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Must be set before the request goes out, because the handler reads it on a worker thread to
    // choose what to write.
    current = i;
    auto const reply = send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    // Comparing the whole reply also catches a second Connection header, one placed inside the
    // body, or body bytes changed on the way.
    EXPECT_EQ(reply.raw, rows[i].expected) << rows[i].name;
    EXPECT_TRUE(reply.closed) << rows[i].name;
  }
}

}  // namespace
}  // namespace velmora::test
