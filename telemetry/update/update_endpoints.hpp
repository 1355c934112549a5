#pragma once
// Where the updaters ask: the client-configuration service (which web-UI
// package belongs to this flavour and version) and the release-builds
// storage (the packages). Each is an origin "https://host[:port]" and can be
// overridden for development runs and tests:
//   VELMORA_CLIENT_CONFIG_URL, VELMORA_RELEASE_BUILDS_URL, VELMORA_APPCAST_URL.
// The wallet helper's feed is the resource value "HelperFeedURL" (see the
// shell's bundle_info). Plain values; any thread.
#include <string>

namespace velmora {

struct update_endpoints {
  std::string client_config = "https://config.velmora.net";
  std::string release_builds = "https://builds.velmora.net";
  // The program's own release feed (a full address).
  std::string appcast = "https://www.velmora.net/update/appcast.xml";

  // The defaults with the environment's overrides.
  static update_endpoints from_environment();
};

}  // namespace velmora
