#pragma once
// civetweb does not hand out a connection's socket. The server layer finds
// it among the process's descriptors by its addresses: the peer's address
// and port and our local port name exactly one live TCP connection.
#include <cstdint>
#include <string_view>

namespace velmora {

// The descriptor of this process's TCP socket whose peer is
// peer_address:peer_port and whose local port is local_port; -1 when none
// matches. A socket the peer has already reset no longer has a peer address
// and is not found, so look it up while the connection is known to be live.
int find_connection_socket(std::string_view peer_address, std::uint16_t peer_port,
                           std::uint16_t local_port);

}  // namespace velmora
