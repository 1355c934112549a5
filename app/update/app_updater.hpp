#pragma once
// The program's own update engine behind app_update_checker: checks the
// appcast feed at start and then at each interval, takes the newest item
// whose "update:version" orders after the build this program reports
// (bundle_info::bundle_version, "0000" under a development override),
// downloads its package into the private work folder, unpacks it with the
// confined extractor and accepts it only when its signed manifest verifies
// with a trusted key for the item's version. Only then does the checker hear
// "extracted" (and the web UI announce the version).
//
// Installing happens on request only (a restart for the update): the
// verified tree is copied beside the program folder, on the same file
// system, and exchanged with it in one rename; the old program then lies at
// "<folder>.old" until the next install. The program then quits in order and
// runs the new executable (the restart hook). A program folder that is not
// ours to write, or lies below /usr or /opt (the package manager's), is left
// alone with a log line.
//
// Threads: start(), install() and the checker's reports on the main thread
// (through `post`); transfers, unpacking and verifying on the url_session's
// thread. The updater, its session and checker outlive the program's loop.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/update/app_update_checker.hpp"
#include "telemetry/update/appcast.hpp"
#include "telemetry/update/signed_manifest.hpp"
#include "telemetry/update/url_session.hpp"

namespace velmora {

struct app_updater_places {
  std::string work_folder;     // <data folder>/app-update, made 0700
  std::string program_folder;  // the folder holding the executable and its resources
  std::string executable;      // the executable's name inside it
};

// The places of the running program.
app_updater_places current_app_updater_places();

struct app_updater_hooks {
  // Runs fn on the main thread (now, or after a delay).
  std::function<void(std::function<void()>)> post;
  app_update_checker::scheduler schedule;
  // Quits in order and runs `executable` in place of this process.
  std::function<void(std::string const& executable)> restart;
};

class app_updater : public app_update_engine {
 public:
  app_updater(app_update_checker& checker, url_session& session, manifest_verifier verifier,
              app_updater_places places, app_updater_hooks hooks,
              app_update_checker::log_fn log = nullptr, std::string preferred_language = "");
  ~app_updater() override;

  void start(std::string const& feed_url, std::chrono::seconds interval) override;
  // Nothing more is checked, reported or installed (main thread, before the
  // session goes).
  void stop();
  void install() override;

  // One check now (main thread).
  void check_now();
  // A folder below /usr or /opt, which the package manager owns.
  static bool package_managed(std::filesystem::path const& folder);
  // The program folder may be exchanged: it exists, is not package-managed,
  // and both it and its parent are writable.
  static bool may_replace(std::filesystem::path const& folder);

  // The newest item of a feed that is newer than `build`; nothing when none.
  static std::optional<app_update_item> newest(std::vector<appcast_item> const& items,
                                               std::string const& build, std::string* url);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

}  // namespace velmora
