// URLs of the outbound client: the first line as an absolute URL, the rest
// as a redirect's Location against it (or against a fixed base when the
// first line does not parse).
// Checked: a parsed URL prints to text that parses back to the same URL; its
// scheme is http or https, its port is not 0 and its target begins with "/"
// and holds no control character, blank or "#".
#include <system_error>

#include "fuzz/fuzz_check.hpp"
#include "net/url.hpp"

namespace {

using velmora::fuzz::check;

void check_url(velmora::net::url const& u) {
  check(u.scheme == "http" || u.scheme == "https", "scheme is http or https");
  check(u.port != 0, "port is set");
  check(!u.target.empty() && u.target.front() == '/', "target begins with /");
  for (char const c : u.target)
    check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '#',
          "target is printable, without blanks or fragment");
  std::error_code ec;
  auto const again = velmora::net::parse_url(u.to_string(), ec);
  check(again && *again == u, "a printed URL parses back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  auto const [first, rest] = velmora::fuzz::split_line(velmora::fuzz::text(data, size));
  std::error_code ec;
  auto base = velmora::net::parse_url(first, ec);
  check(base.has_value() == !ec, "an error exactly when nothing parsed");
  if (base)
    check_url(*base);
  else
    base = velmora::net::parse_url("http://example.org:8080/a/b/c?q#f", ec);
  auto const next = velmora::net::resolve_reference(*base, rest, ec);
  check(next.has_value() == !ec, "an error exactly when nothing resolved");
  if (next) check_url(*next);
  return 0;
}
