#include <gtest/gtest.h>

#include "net/http_error.hpp"
#include "net/url.hpp"

namespace velmora::net {
namespace {

TEST(url_parse, accepts_http_and_https_forms) {
  struct row {
    char const* text;
    char const* scheme;
    char const* host;
    std::uint16_t port;
    char const* target;
    char const* authority;
  };
  row const rows[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.COM/a/b?c=d#frag", "https", "example.com", 443, "/a/b?c=d", "example.com"},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", 8080, "/x", "127.0.0.1:8080"},
      {"https://[::1]:4443/", "https", "::1", 4443, "/", "[::1]:4443"},
      {"http://user:pw@host/p", "http", "host", 80, "/p", "host"},
      {"http://host?q=1", "http", "host", 80, "/?q=1", "host"},
      {"https://host:443/", "https", "host", 443, "/", "host"},
      {"http://host/a b\"<>", "http", "host", 80, "/a%20b%22%3C%3E", "host"},
      {"http://host/\xc3\xa9", "http", "host", 80, "/%C3%A9", "host"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.text);
    std::error_code ec;
    auto u = parse_url(r.text, ec);
    ASSERT_TRUE(u) << ec.message();
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->target, r.target);
    EXPECT_EQ(u->authority(), r.authority);
  }
}

TEST(url_parse, refuses_other_schemes_and_malformed_text) {
  using namespace std::string_view_literals;
  struct row {
    std::string_view text;
    errc expected;
  };
  row const rows[] = {
      {"ftp://host/file"sv, errc::bad_scheme},
      {"file:///etc/passwd"sv, errc::bad_scheme},
      {"magnet:?xt=urn:btih:0123"sv, errc::bad_scheme},
      {"javascript:alert(1)"sv, errc::bad_scheme},
      {"/relative/path"sv, errc::bad_url},
      {"http:/host"sv, errc::bad_url},
      {"http://"sv, errc::bad_url},
      {"http://host:0/"sv, errc::bad_url},
      {"http://host:65536/"sv, errc::bad_url},
      {"http://host:12ab/"sv, errc::bad_url},
      {"http://ho st/"sv, errc::bad_url},
      {"http://[::1/"sv, errc::bad_url},
      {"http://host/a\r\nX-Injected: 1"sv, errc::bad_url},
      {"http://host/a\0b"sv, errc::bad_url},
      {"http://host\0.evil/"sv, errc::bad_url},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    std::error_code ec;
    EXPECT_FALSE(parse_url(r.text, ec));
    EXPECT_EQ(ec, make_error_code(r.expected));
  }
}

TEST(url_resolve, resolves_references_against_base) {
  std::error_code ec;
  auto const base = parse_url("http://a.test:8080/b/c/d;p?q", ec);
  ASSERT_TRUE(base);
  struct row {
    char const* ref;
    char const* expected;
  };
  row const rows[] = {
      {"g", "http://a.test:8080/b/c/g"},
      {"./g", "http://a.test:8080/b/c/g"},
      {"g/", "http://a.test:8080/b/c/g/"},
      {"/g", "http://a.test:8080/g"},
      {"//other.test/g", "http://other.test/g"},
      {"?y", "http://a.test:8080/b/c/d;p?y"},
      {"g?y", "http://a.test:8080/b/c/g?y"},
      {"#s", "http://a.test:8080/b/c/d;p?q"},
      {"", "http://a.test:8080/b/c/d;p?q"},
      {"..", "http://a.test:8080/b/"},
      {"../g", "http://a.test:8080/b/g"},
      {"../../g", "http://a.test:8080/g"},
      {"../../../g", "http://a.test:8080/g"},
      {"/./g/../h", "http://a.test:8080/h"},
      {"https://secure.test/x", "https://secure.test/x"},
      {"  /spaced  ", "http://a.test:8080/spaced"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.ref);
    auto u = resolve_reference(*base, r.ref, ec);
    ASSERT_TRUE(u) << ec.message();
    EXPECT_EQ(u->to_string(), r.expected);
  }
  EXPECT_FALSE(resolve_reference(*base, "ftp://x/", ec));
  EXPECT_EQ(ec, errc::bad_scheme);
}

TEST(url_origin, compares_scheme_host_and_port) {
  std::error_code ec;
  auto a = *parse_url("http://Host.test/a", ec);
  EXPECT_TRUE(a.same_origin(*parse_url("http://host.test:80/b", ec)));
  EXPECT_FALSE(a.same_origin(*parse_url("https://host.test/a", ec)));
  EXPECT_FALSE(a.same_origin(*parse_url("http://host.test:81/a", ec)));
  EXPECT_FALSE(a.same_origin(*parse_url("http://other.test/a", ec)));
}

TEST(url_userinfo, is_cut_from_urls_kept_for_messages) {
  struct row {
    char const* in;
    char const* out;
  };
  row const rows[] = {
      {"http://user:pass@host/x.torrent", "http://host/x.torrent"},
      {"HTTPS://u@Host:8443/a?b=c", "HTTPS://Host:8443/a?b=c"},
      {"http://a:b@c@host/x", "http://host/x"},    // up to the last "@"
      {"http://host/p@q", "http://host/p@q"},      // an "@" in the path stays
      {"http://host?u=a@b", "http://host?u=a@b"},  // and in the query
      {"http://u:p@host\\x@y", "http://host\\x@y"},
      {"ftp://u:p@h", "ftp://h"},
      {" http://u:p@h/x", " http://h/x"},  // whatever comes before
      {"magnet:?xt=urn:btih:aa&tr=http://u:p@tracker/announce",
       "magnet:?xt=urn:btih:aa&tr=http://tracker/announce"},
      {"magnet:?xt=urn:btih:aa", "magnet:?xt=urn:btih:aa"},
      {"user:pass@host", "user:pass@host"},  // not a URL with an authority
      {"", ""},
  };
  for (auto const& r : rows) EXPECT_EQ(without_userinfo(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace velmora::net
