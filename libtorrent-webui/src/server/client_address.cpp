/*
 * Turns address text into one number for IPv4 rules, using error codes so that malformed text
 * throws no parse exception.
 */
#include "libtorrent-webui/src/server/client_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace velmora {

std::optional<std::uint32_t> parse_client_ipv4(std::string_view text) {
  boost::system::error_code ec;
  auto const addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return addr.to_v4().to_uint();
  auto const v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
  return std::nullopt;
}

}  // namespace velmora
