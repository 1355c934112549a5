#pragma once
// Where the relay client connects and how long it waits; the defaults come
// from the program's configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/resolver.hpp"

namespace velmora {

namespace remote {
class relayed_calls;
}

struct remote_options {
  std::string relay_host;  // empty: no lookup ever, so remote access stays off
  std::uint16_t relay_port = 80;
  std::string register_host;  // empty: registration fails as an unknown name
  std::uint16_t register_port = 80;
  // Default of the setting "webui.vlconnect_relay_password".
  std::string relay_password = "plumvase";
  // Shared lookups (aborted by the core at shutdown; overrides in tests);
  // a private resolver when null.
  std::shared_ptr<net::resolver> resolver;
  // Wait before the next round once every relay address has failed.
  std::chrono::milliseconds retry_delay{300000};
  // A lookup, connect, write or read of the attach or registration exchange
  // without progress for this long fails as that step's error.
  std::chrono::milliseconds step_timeout{60000};
  // How long stop() waits for its step on the network thread.
  std::chrono::milliseconds stop_wait{5000};

  // What relayed API calls reach; the web-UI handler's when null (tests
  // put calls of their own here).
  std::shared_ptr<remote::relayed_calls> calls;
  // Ends what could keep a relayed action waiting (an open file picker, a
  // torrent being created); stop() calls it before it waits for the relay
  // worker. Any thread.
  std::function<void()> end_long_actions;
  // The random bytes of the token, the salt, the login cookies and the
  // login's private values; the system's generator when empty (tests fix
  // them to known values).
  std::function<void(std::span<std::uint8_t>)> random;

  // The values of current_config().
  static remote_options from_config();
};

}  // namespace velmora
