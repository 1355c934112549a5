#pragma once
// The bytes the relay client sends: the attach request, the account
// registration, and the two names derived from the installation id. Pure
// functions; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::remote {

using installation_id = std::array<std::uint8_t, 16>;

// Base64 of the id's first 9 bytes: 12 characters, "+" and "/" included.
std::string attach_name(installation_id const& uid);
// Ten decimal digits: digit i is byte i of the id modulo 10.
std::string client_id(installation_id const& uid);

struct attach_fields {
  installation_id uid{};
  int build = 0;
  std::uint16_t listen_port = 0;
  std::string host;         // the name the relay address was resolved from
  std::uint16_t port = 80;  // the relay address's port; other than 80 goes into Host
  std::string cookie;       // the relay's last Set-Cookie; none when empty
  std::string user;         // remote-access account name
  std::string relay_password;
};

struct register_fields {
  installation_id uid{};
  int build = 0;
  std::string host;    // registration host name; Host carries no port
  std::string cookie;  // none when empty
  std::string user;    // sent as stored, not escaped
};

// Whole requests: head and body.
std::string attach_request(attach_fields const& f);
std::string register_request(register_fields const& f);

}  // namespace velmora::remote
