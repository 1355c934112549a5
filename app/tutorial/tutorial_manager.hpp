#pragma once
// The tutorial pictures: four GIF files fetched from the build's
// "tutorialURL" into $XDG_DATA_HOME/<display name>/Tutorial/vlWebTutorial
// (kvWebTutorial for the sibling flavour), fetched again when the build's
// "tutorialVersion" is newer than the one the folder holds (the preference
// "TutorialVersion").
//
// Lifecycle: one process-wide instance, made by the first shared() call,
// which also runs check_tutorial(); tests make their own with injected
// folder, settings, transfer and main-thread poster. A transfer set runs on
// the manager's worker thread: the four files side by side, joined by a
// latch, then the result is taken on the main thread. A call made while a
// set runs joins it (its completion runs with the others). Destroying the
// manager cancels the transfers, waits for the worker and calls completions
// still waiting with nothing.
//
// Threads: every member on the main thread (the one post_to_main runs on).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/desktop_front.hpp"
#include "app/shell/work_queues.hpp"
#include "app/tutorial/file_transfer.hpp"
#include "core/base/main_loop.hpp"
#include "net/io_thread.hpp"

namespace velmora::tutorial {

// The files fetched, in display order; their number makes a complete set.
inline constexpr std::array<std::string_view, 4> image_names{"1.gif", "2.gif", "3.gif", "4.gif"};

// Fetches one file (source URL to destination path); done(stored) runs once,
// on any thread.
using file_fetcher = std::function<void(
    std::string const& source, std::filesystem::path const& destination, transfer_done done)>;

struct manager_options {
  // The tutorial folder ("…/Tutorial"); nothing: there is none. Asked once.
  std::function<std::optional<std::filesystem::path>()> location;
  std::function<std::optional<std::string>()> tutorial_url;      // "tutorialURL"
  std::function<std::optional<std::string>()> tutorial_version;  // "tutorialVersion"
  // The preference "TutorialVersion".
  std::function<std::optional<std::string>()> stored_version;
  std::function<void(std::string const&)> store_version;
  bool kv_web = false;
  // Null: download_file over the manager's own transfer thread, with
  // `transfer` (its temporary files go to the tutorial folder).
  file_fetcher fetch;
  transfer_settings transfer;
  // Runs a job on the main thread later (never inside the call). Required.
  std::function<void(std::function<void()>)> post_to_main;
};

// The program's settings: the XDG data folder, bundle_info, the shell's
// preferences, loopback mode from the configuration, jobs posted to loop.
manager_options default_options(main_loop& loop);

class tutorial_manager final : public tutorial_state {
 public:
  using image_list = std::vector<std::string>;
  using completion = std::function<void(std::optional<image_list>)>;

  // The process-wide instance; the first call makes it from
  // make_options() and runs check_tutorial(); later calls return it
  // (make_options is not called again).
  static tutorial_manager& shared(std::function<manager_options()> const& make_options);
  // The same with default_options(loop).
  static tutorial_manager& shared(main_loop& loop);

  // Runs check_tutorial() before returning.
  explicit tutorial_manager(manager_options options);
  ~tutorial_manager() override;
  tutorial_manager(tutorial_manager const&) = delete;
  tutorial_manager& operator=(tutorial_manager const&) = delete;

  // A complete set was seen; never goes back to false.
  bool is_downloaded() const override { return downloaded_; }
  // The tutorial folder, made when missing; computed on the first call.
  std::optional<std::filesystem::path> const& tutorial_location();
  // The tutorial folder / "vlWebTutorial" (or "kvWebTutorial").
  std::optional<std::filesystem::path> image_folder();

  // Empties the image folder when the build's version is greater than the
  // stored one, then download_tutorial with a completion that does nothing.
  void check_tutorial();
  // The image files' paths in display order (four), or nothing. `done` runs
  // exactly once: inside the call when the set is there or a setting is
  // missing, else later on the main thread.
  void download_tutorial(completion done);
  // The folder's entries but ".DS_Store" (any case), sorted, as paths in
  // the image folder; nothing when the folder cannot be listed.
  std::optional<image_list> load_image_names(std::filesystem::path const& folder);

  // A transfer set is running.
  bool transferring() const { return !waiters_.empty(); }

 private:
  void run_transfers(std::filesystem::path const& folder, std::string const& base);
  void finish_transfers();

  manager_options options_;
  std::atomic<bool> downloaded_{false};
  bool location_known_ = false;
  std::optional<std::filesystem::path> location_;
  // Completions of the running set; empty when none runs. Main thread.
  std::vector<completion> waiters_;
  // Tells the main-thread end of a set whether the manager still exists.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex cancel_mutex_;  // guards cancels_ and closing_
  std::vector<std::shared_ptr<net::cancel_signal>> cancels_;
  bool closing_ = false;

  std::unique_ptr<net::io_thread> io_;  // the default transfers
  thread_pool worker_{1};               // last: joined first
};

// A version text as a number: an optional sign and decimal digits; empty,
// other or out-of-range text counts as 0.
std::int64_t version_number(std::string_view text);
// base with name appended as one more path component (one "/" between
// them, the query kept after); nothing when base is no http(s) URL.
std::optional<std::string> file_url(std::string_view base, std::string_view name);

}  // namespace velmora::tutorial
