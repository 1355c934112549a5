/*
 * Copies the relay and registration addresses, relay password, retry delay and step time-out from
 * the current configuration; resolver, callbacks and stop_wait keep their header defaults.
 */
#include "libtorrent-webui/src/remote/remote_options.hpp"

#include "core/base/config.hpp"

namespace velmora {

remote_options remote_options::from_config() {
  auto const& c = current_config();
  remote_options o;
  o.relay_host = c.relay_host;
  o.relay_port = c.relay_port;
  o.register_host = c.relay_register_host;
  o.register_port = c.relay_register_port;
  o.relay_password = c.relay_password;
  o.retry_delay = c.relay_retry_delay;
  o.step_timeout = c.relay_step_timeout;
  return o;
}

}  // namespace velmora
