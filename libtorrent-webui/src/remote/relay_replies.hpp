#pragma once
// Reading the relay's answers to an attach request: where a 302 sends the
// client, and whether a 400 says the account is unknown. Pure functions;
// any thread; outside input never throws out of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::remote {

struct relay_location {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 80;
  friend bool operator==(relay_location const&, relay_location const&) = default;
};

// "scheme://[userinfo@]host[:digits][path]", any scheme. Only the host and
// port are used. Nothing for text without "://", an empty scheme or host,
// a colon without digits, or a port outside 1-65535.
std::optional<relay_location> parse_location(std::string_view text);

// True only for a JSON object whose member "code" is the string
// "/api/attach/no_such_user". Nesting deeper than a few levels, text that is
// not JSON and any other value give false.
bool is_no_such_user(std::string_view body);

}  // namespace velmora::remote
