#pragma once
// Whether an address is one of the public Internet, for outbound requests
// made on someone else's behalf: such a request must not reach this machine
// or the local network. Any thread.
#include <boost/asio/ip/address.hpp>

namespace velmora::net {

// False for loopback, unspecified ("this network" 0.0.0.0/8 too),
// link-local, private (RFC 1918, unique-local fc00::/7, site-local),
// shared (100.64.0.0/10), multicast and broadcast addresses; IPv6 addresses
// that carry an IPv4 address (mapped, compatible, the NAT64 prefix) are
// judged by that address.
bool is_public_address(boost::asio::ip::address const& a);

}  // namespace velmora::net
