// What handlers see of a request: the decoded path with its dot segments,
// the query exactly as sent, the client address.
#include <mutex>

#include "tests/server/server_fixture.hpp"

namespace velmora::test {
namespace {

// Records what a handler can read from a request and compares it with what the client sent. The
// handler runs on a worker thread and fills one shared record under a mutex; the test sends a
// request, waits for the reply and then takes a copy. The record holds the latest request only,
// while its call counter keeps growing.
struct seen {
  std::string method;
  std::string path;
  // Empty optional when the target has no "?", an empty string when nothing follows it, as in
  // "/gui/?".
  std::optional<std::string> query;
  std::string client;
  std::optional<std::uint32_t> client_ipv4;
  std::optional<std::string> header;
  int calls = 0;
};

class request_view_test : public server_test {
 protected:
  void SetUp() override {
    add([this](velmora::http_request& req) {
      std::lock_guard lock(mutex_);
      seen_.calls++;
      // The values are copied into strings of the record's own, because the test reads them after
      // the request has ended.
      seen_.method = req.method();
      seen_.path = req.raw_path();
      seen_.query = req.query() ? std::optional<std::string>(*req.query()) : std::nullopt;
      seen_.client = req.client_address();
      seen_.client_ipv4 = req.client_ipv4();
      // The client sends "X-Probe", so this lookup also shows that header names match in any case.
      auto h = req.header("x-probe");
      seen_.header = h ? std::optional<std::string>(*h) : std::nullopt;
      req.write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      return true;
    });
    start();
  }

  seen last() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  seen seen_;
};

TEST_F(request_view_test, path_is_decoded_with_dot_segments_and_query_is_raw) {
  struct row {
    std::string target;
    std::string path;
    std::optional<std::string> query;
  };
  // Escapes are decoded but dot segments and double slashes stay, so "/gui/%2e%2e/x" arrives as
  // "/gui/../x" and a handler that maps paths to files has to deal with ".." itself. The query
  // keeps even valid escapes such as %41.
  row const rows[] = {
      {"/gui/a/../b", "/gui/a/../b", std::nullopt},
      {"/gui/%2e%2e/x", "/gui/../x", std::nullopt},
      {"/gui/b%20c+d", "/gui/b c+d", std::nullopt},
      {"/gui//x/./y", "/gui//x/./y", std::nullopt},
      {"/gui/?", "/gui/", ""},
      {"/gui/?x=%20&y=a+b&list=1", "/gui/", "x=%20&y=a+b&list=1"},
      {"/stream?ih=%41%zz", "/stream", "ih=%41%zz"},
      {"/bad%zz%4", "/bad%zz%4", std::nullopt},
  };
  for (auto const& r : rows) {
    auto const reply =
        send("GET " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: v\r\n\r\n");
    // The handler alone answers 204, so this proves that the record read next belongs to this
    // request and not to an earlier row.
    ASSERT_EQ(reply.status(), 204) << r.target;
    auto const s = last();
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.path, r.path) << r.target;
    EXPECT_EQ(s.query, r.query) << r.target;
    EXPECT_EQ(s.header, "v");
  }
}

TEST_F(request_view_test, client_address_is_text_and_parsed) {
  ASSERT_EQ(send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status(), 204);
  auto const s = last();
  EXPECT_EQ(s.client, "127.0.0.1");
  EXPECT_EQ(s.client_ipv4, 0x7f000001u);
  EXPECT_EQ(s.header, std::nullopt);
}

TEST_F(request_view_test, zero_byte_in_path_is_refused_before_any_handler) {
  auto const reply = send("GET /gui/%00x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 400 Bad Request");
  // The 400 status alone would not show who refused the request. A count of zero shows that the
  // handler was never asked.
  EXPECT_EQ(last().calls, 0);
}

}  // namespace
}  // namespace velmora::test
