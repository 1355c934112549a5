#pragma once
// Keeps the wallet helper current. Once per launch, on the "helper install"
// strand: the helper feed is fetched; when its first item offers a version
// newer than the installed helper's, the package is downloaded into the
// private staging folder, unpacked there into a fresh folder by the
// confined extractor, and its "helper.app" checked (a valid signed manifest
// for the offered version; when the installed helper is signed, the same
// key). Only then is it renamed to the staged place, which is the one
// publishing step, and the new version announced; the core then has the
// wallet launch install it (update_platform).
//
// Unsigned, tampered, truncated or otherwise refused packages leave nothing
// staged. A build without trusted keys never checks. The announcement and
// the pings are handed to the given functions, which post them where they
// belong (the engine's io_context).
//
// check_helper_version_available() on the strand; the rest runs on the
// url_session's thread. The object, its session and its log must outlive
// the requests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "app/platform/update_platform.hpp"
#include "telemetry/update/signed_manifest.hpp"
#include "telemetry/update/url_session.hpp"

namespace velmora {

// The value of the first "<key>key</key>" of a property list's text: the
// text between the next "<string>" and the "</string>" after it; nothing
// when any of the three is missing. A text search, not a parser.
std::optional<std::string> plist_value(std::string_view key, std::string_view plist);

struct helper_update_hooks {
  std::function<void(std::string const& version)> announce;  // the "helper" row
  std::function<void(std::string const& name, std::string const& action)> ping;
};

class helper_updater {
 public:
  helper_updater(url_session& session, manifest_verifier verifier,
                 std::shared_ptr<spdlog::logger> log, helper_update_hooks hooks,
                 helper_places places = current_helper_places(),
                 std::string preferred_language = "");

  // The feed address: "HelperFeedURL" of the resources, replaced by the
  // development overrides' value; nothing when neither has one.
  static std::optional<std::string> feed_url();

  // Starts one check of `url` (feed_url() when empty) and returns.
  void check_helper_version_available(std::string url = "");
  // The feed's bytes: compares and, when newer, downloads.
  void check_versions_download(std::string const& feed);
  // Whether the bundle at `fresh` may replace the one at `installed` (""
  // when none is installed).
  bool validate_update(std::string const& installed, std::string const& fresh,
                       std::string const& version);
  std::string installed_version();

 private:
  void downloaded(std::error_code ec, unsigned status, std::string const& file,
                  std::string const& version);
  void send_ping(std::string const& name, std::string const& action);

  url_session& session_;
  manifest_verifier verifier_;
  std::shared_ptr<spdlog::logger> log_;
  helper_update_hooks hooks_;
  helper_places places_;
  std::string language_;
};

}  // namespace velmora
