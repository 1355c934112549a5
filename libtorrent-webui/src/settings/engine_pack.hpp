#pragma once
// Writing the API's values into the engine's settings pack.
#include <cstdint>
#include <string>
#include <string_view>

#include <libtorrent/settings_pack.hpp>

namespace velmora {

// The engine listens on port (all IPv4 interfaces; 127.0.0.1 only in
// loopback mode).
void set_listen_port(lt::settings_pack& pack, std::uint16_t port, bool loopback);

// An engine setting by index from the API's value text: a boolean gets b,
// an integer the leading number (clamped to 32 bits), a string the text.
void set_engine_value(lt::settings_pack& pack, int index, std::string const& value, bool b);

// Loopback mode (tests, development) stays on 127.0.0.1 with the DHT, LSD,
// UPnP and NAT-PMP off, whatever a caller asks: changes that would leave it
// are dropped from the pack.
void keep_on_loopback(lt::settings_pack& pack);

// text with control bytes shown as "?", for a line on standard error.
std::string printable(std::string_view text);

}  // namespace velmora
