#pragma once
// Where a forwarded request goes: "/http_proxy/<host>/<rest>" or
// "/https_proxy/<host>/<rest>", read from the path exactly as the browser
// sent it (percent escapes stay escaped, so an escaped line break cannot
// reach the outgoing request line).
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct forward_target {
  bool tls = false;
  std::string host;  // may be empty (the lookup then fails)
  std::string rest;  // after the host's "/", without the leading "/"
};

// The selector (first segment) must begin with "http_proxy" or
// "https_proxy" in any letter case; TLS only for exactly "https_proxy", and
// any other spelling of an "https_proxy" selector is refused rather than
// sent in clear. The host segment "gping" (exactly) stands for
// analytics_host with the path "collect". The host is percent-decoded; the
// rest stays as sent. Refused (none): fewer than three "/", a bad selector,
// a host holding a blank or a control character (CR, LF, NUL, ...) or DEL,
// a rest holding them as sent or a control character once decoded.
std::optional<forward_target> parse_forward_path(std::string_view raw_path,
                                                 std::string_view analytics_host);

// The browser's raw query without every "token" and "localauth" parameter
// (names in any letter case);
// none when nothing is left. Refused (none, with bad set) when it holds a
// blank or control character.
std::optional<std::string> forwarded_query(std::optional<std::string_view> raw_query, bool& bad);

}  // namespace velmora
