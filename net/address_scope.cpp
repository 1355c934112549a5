#include "net/address_scope.hpp"

#include <array>
#include <cstdint>

namespace velmora::net {
namespace {

bool is_public_v4(boost::asio::ip::address_v4 const& a) {
  std::uint32_t const v = a.to_uint();
  struct block {
    std::uint32_t base;
    int bits;
  };
  static constexpr std::array<block, 9> refused{{
      {0x00000000, 8},   // 0.0.0.0/8: "this network", 0.0.0.0 itself
      {0x0a000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10: shared (carrier NAT)
      {0x7f000000, 8},   // 127.0.0.0/8
      {0xa9fe0000, 16},  // 169.254.0.0/16: link-local
      {0xac100000, 12},  // 172.16.0.0/12
      {0xc0a80000, 16},  // 192.168.0.0/16
      {0xe0000000, 4},   // 224.0.0.0/4: multicast
      {0xf0000000, 4},   // 240.0.0.0/4: reserved, broadcast
  }};
  for (auto const& b : refused) {
    std::uint32_t const mask = ~std::uint32_t{0} << (32 - b.bits);
    if ((v & mask) == b.base) return false;
  }
  return true;
}

bool is_public_v6(boost::asio::ip::address_v6 const& a) {
  auto const bytes = a.to_bytes();
  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (the old compatible form) and the
  // NAT64 prefix 64:ff9b::/96 carry an IPv4 address in their last four
  // bytes; :: and ::1 fall here too (as 0.0.0.0 and 0.0.0.1).
  auto const prefix_is = [&](std::array<unsigned char, 12> const& prefix) {
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (bytes[i] != prefix[i]) return false;
    return true;
  };
  static constexpr std::array<unsigned char, 12> compatible{};
  static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<unsigned char, 12> nat64{0x00, 0x64, 0xff, 0x9b, 0, 0,
                                                       0,    0,    0,    0,    0, 0};
  if (prefix_is(compatible) || prefix_is(mapped) || prefix_is(nat64)) {
    boost::asio::ip::address_v4::bytes_type v4{bytes[12], bytes[13], bytes[14], bytes[15]};
    return is_public_v4(boost::asio::ip::address_v4(v4));
  }
  if ((bytes[0] & 0xfe) == 0xfc) return false;                      // fc00::/7 unique-local
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return false;  // fec0::/10 site-local
  if (bytes[0] == 0xff) return false;                               // multicast
  return true;
}

}  // namespace

bool is_public_address(boost::asio::ip::address const& a) {
  return a.is_v4() ? is_public_v4(a.to_v4()) : is_public_v6(a.to_v6());
}

}  // namespace velmora::net
