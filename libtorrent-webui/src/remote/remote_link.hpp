#pragma once
// One TCP connection of the relay client, shared by the operations pending on
// it. Network thread only.
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "libtorrent-webui/src/remote/remote_connection.hpp"

namespace velmora {

struct remote_connection::link {
  link(boost::asio::io_context& io, std::uint64_t g) : socket(io), generation(g) {}

  boost::asio::ip::tcp::socket socket;
  // Every read on this socket: the attach reply and the first relayed
  // request may arrive in one read, so bytes beyond one message stay here.
  boost::beast::flat_buffer buffer;
  std::uint64_t generation;  // the start that opened it; older completions return at once
  bool timed_out = false;    // the step time-out closed it
  std::string host;          // the name the peer address was resolved from
  std::uint16_t port = 0;
};

namespace remote {

// Limits of the relay's and the registration's replies.
inline constexpr std::uint32_t reply_header_limit = 8192;
inline constexpr std::uint64_t reply_body_limit = 8388608;
// Limits of a relayed request.
inline constexpr std::uint32_t request_header_limit = 8192;
inline constexpr std::uint64_t request_body_limit = 1048576;

}  // namespace remote

}  // namespace velmora
