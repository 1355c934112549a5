#pragma once
// Absolute http(s) URLs as the outbound client uses them: where to connect
// (scheme, host, port) and what to ask for (the origin-form target).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::net {

struct url {
  std::string scheme;        // "http" or "https", lower case
  std::string host;          // name or IP literal, IPv6 without brackets
  std::uint16_t port = 0;    // always set (the scheme's default when the text had none)
  std::string target = "/";  // path and query, never empty, no fragment

  bool tls() const { return scheme == "https"; }
  bool default_port() const { return port == (tls() ? 443 : 80); }
  // host, "[v6]" bracketed, followed by ":port" unless it is the scheme's default:
  // the value of a Host header.
  std::string authority() const;
  std::string to_string() const;
  // Same scheme, host (case-insensitive) and port.
  bool same_origin(url const& other) const;
  friend bool operator==(url const&, url const&) = default;
};

// Parses an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// Only http and https are accepted (errc::bad_scheme for any other scheme,
// errc::bad_url for text that does not parse). User information is dropped,
// the fragment too. Spaces, '"', '<', '>' and bytes above 0x7e in the path and
// query are percent-encoded; control characters are refused.
std::optional<url> parse_url(std::string_view text, std::error_code& ec);

// The text of a URL without its user information: "scheme://user:pw@host/x"
// gives "scheme://host/x", whatever the scheme and whatever comes before it.
// The authority starts after the first "://" and ends at the next "/",
// "\\", "?" or "#"; everything in it up to its last "@" goes. Text without
// "://" comes back unchanged. For URLs kept in messages and lists that
// other accounts see.
std::string without_userinfo(std::string_view url);

// Resolves a reference (a redirect's Location) against the URL it came from:
// absolute URLs, "//host/..." network paths, absolute and relative paths and
// query-only references, with "." and ".." segments removed.
std::optional<url> resolve_reference(url const& base, std::string_view reference,
                                     std::error_code& ec);

}  // namespace velmora::net
