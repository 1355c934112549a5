#include <gtest/gtest.h>

#include "net/http_error.hpp"
#include "net/request_builder.hpp"
#include "net/request_writer.hpp"

namespace velmora::net {
namespace {

using namespace std::string_literals;

url test_url() {
  std::error_code ec;
  return *parse_url("http://h.test:81/p?q=1", ec);
}

TEST(request_writer, writes_head_exactly_in_given_order) {
  request r;
  r.method = "PATCH";
  r.where = test_url();
  r.headers = {
      {"x-b", "2"}, {"Host", "h.test:81"}, {"X-A", "  spaced\tvalue "}, {"Content-Length", "3"}};
  r.body = "abc";
  ASSERT_FALSE(validate_request(r));
  EXPECT_EQ(serialize_head(r),
            "PATCH /p?q=1 HTTP/1.1\r\nx-b: 2\r\nHost: h.test:81\r\nX-A:   spaced\tvalue "
            "\r\nContent-Length: 3\r\n\r\n");
}

TEST(request_writer, builder_adds_the_usual_headers) {
  auto r = make_request("POST", test_url(), "body", {{"User-Agent", "ua"}});
  EXPECT_EQ(serialize_head(r),
            "POST /p?q=1 HTTP/1.1\r\nHost: h.test:81\r\nUser-Agent: ua\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n");
  auto empty_post = make_request("POST", test_url());
  EXPECT_EQ(find_header(empty_post.headers, "content-length"), "0");
  EXPECT_FALSE(find_header(make_request("GET", test_url()).headers, "Content-Length"));
}

TEST(request_writer, refuses_injection_and_bad_framing) {
  struct row {
    char const* what;
    std::string method;
    std::string target;
    header_list headers;
    std::string body;
  };
  row const rows[] = {
      {"CR LF in target", "GET", "/a\r\nX: y", {}, ""},
      {"LF in target", "GET", "/a\nb", {}, ""},
      {"NUL in target", "GET", "/a\0b"s, {}, ""},
      {"space in target", "GET", "/a b", {}, ""},
      {"target without slash", "GET", "a", {}, ""},
      {"empty target", "GET", "", {}, ""},
      {"CR LF in header value", "GET", "/", {{"X", "v\r\nInjected: 1"}}, ""},
      {"LF in header value", "GET", "/", {{"X", "v\nw"}}, ""},
      {"CR in header value", "GET", "/", {{"X", "v\rw"}}, ""},
      {"NUL in header value", "GET", "/", {{"X", "v\0w"s}}, ""},
      {"CR LF in header name", "GET", "/", {{"X\r\nY", "v"}}, ""},
      {"colon in header name", "GET", "/", {{"X:Y", "v"}}, ""},
      {"empty header name", "GET", "/", {{"", "v"}}, ""},
      {"space in method", "GE T", "/", {}, ""},
      {"CR LF in method", "GET\r\n", "/", {}, ""},
      {"body without length", "POST", "/", {}, "abc"},
      {"length not the body's", "POST", "/", {{"Content-Length", "2"}}, "abc"},
      {"length not a number", "POST", "/", {{"Content-Length", "3x"}}, "abc"},
      {"transfer-encoding", "POST", "/", {{"Transfer-Encoding", "chunked"}}, ""},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    request r;
    r.method = row.method;
    r.where = test_url();
    r.where.target = row.target;
    r.headers = row.headers;
    r.body = row.body;
    EXPECT_EQ(validate_request(r), errc::invalid_request);
  }
  request other;
  other.where = test_url();
  other.where.scheme = "ftp";
  EXPECT_EQ(validate_request(other), errc::bad_scheme);
  other.where = test_url();
  other.where.host = "h.test:8080";  // a port inside the host: no lookup
  EXPECT_EQ(validate_request(other), errc::bad_url);
}

}  // namespace
}  // namespace velmora::net
