#pragma once
// Keeps a newer web-UI package in the data folder. Once per launch, before
// the core starts and only when the default browser is "Safari.app" (on
// Linux the default browser is a desktop-file ID, so in practice the
// resources' package is served): a package an earlier launch downloaded
// ("new_webui.zip") becomes "webui.zip"; the client-configuration service
// says which package version belongs to this flavour and version; a higher
// one than installed is downloaded as "new_webui.zip" for the next launch.
//
// A downloaded package is kept only after a 200, when it unpacks within the
// limits with good CRCs, its "webui_version.txt" names the requested
// version, and it carries a valid signed manifest for that version; it is
// written to a private file and renamed into place. At launch it is checked
// again and a failing one deleted. A build without trusted keys never
// checks, downloads or installs.
//
// check() and install_updated_webui() run on the main thread; the
// completions run on the url_session's thread and write only
// "new_webui.zip". The object, its session and its log must outlive the
// requests (destroying the session first drops them).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <spdlog/logger.h>

#include "telemetry/update/signed_manifest.hpp"
#include "telemetry/update/update_endpoints.hpp"
#include "telemetry/update/url_session.hpp"

namespace velmora {

// The package version of a "webui_version.txt": the text after its last
// "=" (all of it without one) read as a decimal integer after leading
// blanks; 0 when it does not start with digits or leaves the int range.
int parse_webui_version(std::string_view text);

// The package version in a configuration reply's "url": its fifth
// "/"-separated part, when that is an optional sign and digits within the
// int range; else 0.
int version_from_config_url(std::string_view url);

// The last dot-separated part of the bundle identifier ("vlweb").
std::string app_flavor();

struct webui_update_places {
  std::string data_folder;       // "webui.zip", "new_webui.zip"
  std::string resources_folder;  // the package shipped with the program
  std::string default_browser;   // the desktop's default browser
  std::string flavor;
  std::string app_version;  // the short version, "1.5.0"
  update_endpoints endpoints;

  // The current configuration's.
  static webui_update_places current();
};

class webui_update_manager {
 public:
  webui_update_manager(url_session& session, manifest_verifier verifier,
                       std::shared_ptr<spdlog::logger> log,
                       webui_update_places places = webui_update_places::current());

  // The whole check; returns once the configuration request is started.
  void check_webui_for_updates();

  void install_updated_webui();
  int installed_webui_version();
  // done(version, error) on the session's thread.
  void get_server_version(std::function<void(int, std::error_code, std::string const&)> done);
  void install_server_version(int version);

  std::string config_url() const;
  std::string package_url(int version) const;

 private:
  // An error text, "" when `archive` is a package of `version` (0: the
  // version it names itself) with a valid signature.
  std::string check_package(std::string const& archive, int version);

  url_session& session_;
  manifest_verifier verifier_;
  std::shared_ptr<spdlog::logger> log_;
  webui_update_places places_;
};

}  // namespace velmora
