/*
 * Runs is_public_address over a table of IPv4 and IPv6 texts, covering the edges of reserved
 * blocks and IPv6 forms that carry an IPv4 address, which are judged by the address inside.
 */
#include <gtest/gtest.h>

#include "net/address_scope.hpp"

namespace velmora::net {
namespace {

TEST(address_scope, only_public_unicast_addresses_are_public) {
  struct row {
    char const* address;
    bool is_public;
  };
  row const rows[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"172.15.255.255", true},  // just outside 172.16.0.0/12
      {"172.32.0.0", true},
      {"100.63.255.255", true},  // just outside 100.64.0.0/10
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
      {"127.0.0.1", false},
      {"127.255.0.7", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.64.0.1", false},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.0.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},  // mapped
      {"::ffff:10.1.1.1", false},
      {"::127.0.0.1", false},      // compatible
      {"64:ff9b::7f00:1", false},  // NAT64 of 127.0.0.1
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
  };
  // make_address throws on malformed text, so a mistyped row fails the test.
  for (auto const& r : rows)
    EXPECT_EQ(is_public_address(boost::asio::ip::make_address(r.address)), r.is_public)
        << r.address;
}

}  // namespace
}  // namespace velmora::net
