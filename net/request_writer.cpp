/*
 * Refuses a request that would not go on the wire as one well-formed message, and turns an
 * accepted one into its request line and headers. The writer copies strings verbatim, so
 * validation has to come first: a CR or LF in a value would otherwise start a new header line.
 */
#include "net/request_writer.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "net/ascii.hpp"
#include "net/http_error.hpp"

namespace velmora::net {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool valid_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  return std::none_of(t.begin(), t.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    auto const c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

bool valid_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool valid_host(std::string const& h) {
  bool const clean = !h.empty() && std::none_of(h.begin(), h.end(), [](char ch) {
    auto const c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']';
  });
  // Control characters, NUL included, are refused first, so c_str() below shows inet_pton the
  // whole host. "::1" then passes, while "example:80" has a colon but is no IPv6 address and
  // fails.
  if (!clean) return false;
  // A colon only in an IPv6 literal: "name:port" is not a host.
  in6_addr v6{};
  return h.find(':') == std::string::npos || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

}  // namespace

std::error_code validate_request(request const& r) {
  if (r.where.scheme != "http" && r.where.scheme != "https") return errc::bad_scheme;
  if (!valid_host(r.where.host) || r.where.port == 0) return errc::bad_url;
  if (!is_token(r.method) || !valid_target(r.where.target)) return errc::invalid_request;
  bool has_length = false;
  for (auto const& h : r.headers) {
    if (!is_token(h.name) || !valid_value(h.value)) return errc::invalid_request;
    if (iequals(h.name, "Transfer-Encoding")) return errc::invalid_request;
    if (iequals(h.name, "Content-Length")) {
      std::uint64_t n = 0;
      auto const* first = h.value.data();
      auto const* last = first + h.value.size();
      auto const [end, err] = std::from_chars(first, last, n);
      // The number must fill the whole value: "5 " stops before the end, "+5" and an empty value
      // do not parse. Each Content-Length given is held against the body, so a repeated one must
      // match too.
      if (err != std::errc{} || end != last || n != r.body.size()) return errc::invalid_request;
      has_length = true;
    }
  }
  if (!r.body.empty() && !has_length) return errc::invalid_request;
  return {};
}

std::string serialize_head(request const& r) {
  std::string out;
  // Only a size guess to save reallocations; longer headers still fit. The body is not part of the
  // result.
  out.reserve(64 + r.where.target.size() + r.headers.size() * 32);
  out += r.method;
  out += ' ';
  out += r.where.target;
  out += " HTTP/1.1\r\n";
  for (auto const& h : r.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace velmora::net
