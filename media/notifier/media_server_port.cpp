/*
 * Keeps the port in one process-wide atomic, so threads can set and read it without locks.
 */
#include "media/notifier/media_server_port.hpp"

#include <atomic>

namespace velmora {

namespace {

std::atomic<std::uint16_t> known_port{0};

}  // namespace

std::uint16_t media_server_port() { return known_port.load(); }

void set_media_server_port(std::uint16_t port) { known_port.store(port); }

}  // namespace velmora
