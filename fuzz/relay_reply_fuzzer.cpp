// What the relay client reads from outside: a redirect's Location, the body
// of a 400, the query of a relayed request and its target.
// Checked: a Location gives a host without spaces or control bytes and a
// port from 1 to 65535; an unknown-account answer names the code; a query
// value is a piece of the query; a routed target splits back into itself.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/remote/query_param.hpp"
#include "libtorrent-webui/src/remote/relay_replies.hpp"
#include "libtorrent-webui/src/remote/relayed_route.hpp"

using velmora::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const in = velmora::fuzz::text(data, size);

  if (auto const loc = velmora::remote::parse_location(in)) {
    check(!loc->host.empty() && loc->port >= 1, "a Location names a host and a port");
    for (char const c : loc->host)
      check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f,
            "the host holds no space or control byte");
  }

  check(!velmora::remote::is_no_such_user(in) ||
            in.find("/api/attach/no_such_user") != std::string_view::npos,
        "an unknown-account answer names the code");

  auto const split = in.find('\n');
  auto const query = in.substr(0, split);
  auto const name = split == std::string_view::npos ? std::string_view{} : in.substr(split + 1);
  auto const value = velmora::remote::query_param(query, name);
  check(value.empty() || query.find(value) != std::string_view::npos,
        "a value is a piece of the query");

  auto const routed = velmora::remote::route_relayed(in);
  bool const had_query = in.find('?') != std::string_view::npos;
  check(routed.path + (had_query ? "?" + routed.query : std::string()) == in,
        "path and query give the target back");
  return 0;
}
