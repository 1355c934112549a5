#include "libtorrent-webui/src/server/cors_origins.hpp"

namespace velmora {

std::vector<std::string> const& default_allowed_origins() {
  static std::vector<std::string> const origins = {
      // Production.
      "https://web.velmora.com",
      "https://app.velmora.com",
      "https://gui.velmora.com",
      "https://play.velmora.com",
      // Staging.
      "https://web-staging.velmora.com",
      "https://app-staging.velmora.com",
      "https://gui-staging.velmora.com",
      "https://play-staging.velmora.com",
      // Development.
      "https://web-dev.velmora.com",
      "https://app-dev.velmora.com",
      "https://gui-dev.velmora.com",
      "https://play-dev.velmora.com",
      // The local server itself and the local development server of the web UI.
      "http://127.0.0.1:19575",
      "http://127.0.0.1:38565",
  };
  return origins;
}

}  // namespace velmora
