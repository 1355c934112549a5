#pragma once
// The client address civetweb reports as text, parsed for address rules.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// The IPv4 address of a dotted-quad text, or of an IPv4-mapped IPv6 text
// ("::ffff:a.b.c.d"), as a number in host order (first octet in the top
// byte). Anything else gives nothing.
std::optional<std::uint32_t> parse_client_ipv4(std::string_view text);

// True for 127.0.0.0/8.
constexpr bool is_loopback_ipv4(std::uint32_t addr) { return (addr >> 24) == 127; }

}  // namespace velmora
