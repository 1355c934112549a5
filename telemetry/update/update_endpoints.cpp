/*
 * Builds the updaters' addresses from the built-in defaults and the environment, then strips
 * trailing slashes from the two origins.
 */
#include "telemetry/update/update_endpoints.hpp"

#include <cstdlib>

namespace velmora {

update_endpoints update_endpoints::from_environment() {
  update_endpoints e;
  if (char const* v = std::getenv("VELMORA_CLIENT_CONFIG_URL"); v != nullptr && *v != '\0')
    e.client_config = v;
  if (char const* v = std::getenv("VELMORA_RELEASE_BUILDS_URL"); v != nullptr && *v != '\0')
    e.release_builds = v;
  // Unlike the two above, a variable set to nothing counts here and leaves the address empty.
  if (char const* v = std::getenv("VELMORA_APPCAST_URL"); v != nullptr) e.appcast = v;
  while (!e.client_config.empty() && e.client_config.back() == '/') e.client_config.pop_back();
  while (!e.release_builds.empty() && e.release_builds.back() == '/') e.release_builds.pop_back();
  return e;
}

}  // namespace velmora
