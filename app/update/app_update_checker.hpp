#pragma once
// Keeps the program itself up to date: configures the update engine (feed,
// interval), shows versions, tells the main controller when a verified update
// is ready and installs it on request. Also applies the development
// overrides in "info.json" (bundle_info::json_overrides): "UpdateFeedURL",
// "UpdateCheckInterval", and "infoVersion" for the build "infoBuild", which
// makes every reader see that version and the build "0000".
//
// Main thread only: creation, the calls of the controller and the
// delegate, the engine's reports, and the delayed install.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// What the update engine offers and reports about one feed item.
struct app_update_item {
  std::string title;
  std::string display_version;  // "<ns>:shortVersionString", e.g. "1.6"
  std::string version;          // "<ns>:version", e.g. "6300"
};

// The engine that checks the feed, downloads, verifies and installs.
class app_update_engine {
 public:
  virtual ~app_update_engine() = default;
  // Checks now and then every `interval`, downloading what it finds.
  virtual void start(std::string const& feed_url, std::chrono::seconds interval) = 0;
  // Installs the update that was reported extracted.
  virtual void install() = 0;
};

class app_update_checker {
 public:
  // Told when an update is ready: its title and "<display>.<version>".
  using version_handler = std::function<void(std::string const& title, std::string const& version)>;
  // Runs fn on the main thread after delay.
  using scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
  using log_fn = std::function<void(std::string const&)>;

  // The feed and interval the build carries; then the overrides of
  // "info.json"; logs "official app version = <version>".
  app_update_checker(std::string feed_url, double check_interval, scheduler schedule,
                     log_fn log_line = nullptr);

  void check_for_overrides();
  // Hands feed and interval to the engine and starts it (no engine or no
  // feed: nothing is checked).
  void check_for_updates(app_update_engine* engine);
  // Whether an update is ready; when it is, its install is scheduled 10 ms
  // later.
  bool install_update_if_available();

  // The engine's reports.
  void on_update_found(app_update_item const& item);
  void on_will_download(app_update_item const& item);
  void on_did_download(app_update_item const& item);
  void on_extracted(app_update_item const& item);
  void on_will_install(app_update_item const& item);

  void set_version_handler(version_handler h) { version_handler_ = std::move(h); }

  bool update_available() const { return update_available_; }
  std::string const& feed_url() const { return feed_url_; }
  double update_check_interval() const { return update_check_interval_; }
  // The interval the engine is given: a day for none or a non-positive one,
  // at least an hour.
  std::chrono::seconds effective_interval() const;
  std::string const& update_version() const { return update_version_; }
  std::string const& current_version() const { return current_version_; }
  std::optional<std::string> const& info_version() const { return info_version_; }
  std::optional<std::string> const& info_build() const { return info_build_; }
  std::string const& current_build() const { return current_build_; }

 private:
  void log(std::string const& line) const;

  scheduler schedule_;
  log_fn log_;
  app_update_engine* engine_ = nullptr;
  bool update_available_ = false;
  version_handler version_handler_;
  std::string feed_url_;
  double update_check_interval_ = 0;
  std::string update_version_;
  std::string current_version_;
  std::optional<std::string> info_version_;
  std::optional<std::string> info_build_;
  std::string current_build_;
};

}  // namespace velmora
