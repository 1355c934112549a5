#pragma once
// The port of the local media server that keeps a watch list of content
// items. No such server is known on this platform: the query says 0, and
// the notifier then sends nothing. Tests (and a platform that learns the
// port) set it through the seam below.
#include <cstdint>

namespace velmora {

// 0: no media server.
std::uint16_t media_server_port();

// Replaces what media_server_port() reports (0 again for none).
void set_media_server_port(std::uint16_t port);

}  // namespace velmora
