#pragma once
// A loopback stand-in for the maker's release services, for tests and for
// runs of the program by hand (tests/release_support/fake_release_main.cpp):
//
//   "/appcast.xml"                    the program's release feed
//   "/release/<version>.zip"          the release package it offers
//   "/helper/appcast.xml"             the wallet helper's feed
//   "/helper/helper-<version>.zip"    the helper package it offers
//   "/v1/config/<flavor>/<version>"   the client configuration: which web-UI
//                                     package belongs to this program
//   "/<flavor>/web-vui/<n>/webui.zip" that web-UI package
//   "/upload"                         the crash-report service: confirms
//                                     each report by naming its size
//   "/features.json"                  the client's feature settings
//                                     (VELMORA_UPDATE_FEED_URL), when set
//
// Packages are made from what the caller gives (a program folder, a helper
// executable, a web-UI archive), signed with the given key unless asked not
// to, and zipped into the service's own temporary folder. One origin serves
// all: point VELMORA_APPCAST_URL at appcast_url(), VELMORA_CLIENT_CONFIG_URL
// and VELMORA_RELEASE_BUILDS_URL and VELMORA_CRASH_URL at origin(), and the
// data folder's "info.json" "HelperFeedURL" at helper_feed_url().
//
// Set packages before the program asks; every member may be called from any
// thread (the server's handlers read the offers under a lock).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace velmora::test {

// What the crash service received.
struct received_report {
  std::string query;  // the target's query ("cl=vlweb&ver=6261U")
  std::string name;   // the part's file name
  std::string text;   // the report
};

class fake_release_service {
 public:
  // key: signs the packages (null: packages go out unsigned).
  explicit fake_release_service(signing_key const* key);
  ~fake_release_service();
  fake_release_service(fake_release_service const&) = delete;
  fake_release_service& operator=(fake_release_service const&) = delete;

  std::string origin() const { return server_.origin(); }
  std::string appcast_url() const { return server_.url("/appcast.xml"); }
  std::string helper_feed_url() const { return server_.url("/helper/appcast.xml"); }

  // The program release: `program_folder` as it is now, zipped at its top,
  // offered as build `version` ("6300") with display version
  // `short_version` ("1.6").
  void offer_release(std::string const& program_folder, std::string const& version,
                     std::string const& short_version);
  // A helper bundle "helper.app" (Info.plist naming `version`, the given
  // executable as "Contents/MacOS/helper") offered as `version`.
  void offer_helper(std::string const& executable, std::string const& version);
  // The web-UI archive `webui_zip` repacked as package `number`: its
  // "webui_version.txt" ends in "=<number>".
  void offer_webui(std::string const& webui_zip, int number);

  // The feature settings the client's feed check receives ("features").
  void offer_features(nlohmann::json features);
  std::string features_url() const { return server_.url("/features.json"); }

  std::vector<received_report> reports() const;
  loopback_http_server& server() { return server_; }
  // Called for every request after its reply is chosen (the program prints
  // them): method, target, status.
  void on_request(std::function<void(std::string const&, std::string const&, unsigned)> f);

 private:
  http_reply route(recorded_request const& r);
  http_reply confirm_report(recorded_request const& r);
  // `folder` signed for `version` (when there is a key), zipped at its top.
  std::string signed_zip(std::string const& folder, std::string const& name,
                         std::string const& version);

  signing_key const* key_;
  temp_dir dir_;
  loopback_http_server server_;

  mutable std::mutex mutex_;  // guards the members below
  std::string feed_;
  std::string helper_feed_;
  std::string config_;
  std::string features_;
  std::vector<std::pair<std::string, std::string>> files_;  // path, archive
  std::vector<received_report> reports_;
  std::function<void(std::string const&, std::string const&, unsigned)> on_request_;
};

}  // namespace velmora::test
