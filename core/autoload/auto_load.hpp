#pragma once
// Watches one folder for ".torrent" files and adds each new one to the
// engine; by default the file is deleted once the engine has taken the
// torrent (a torrent already in the session counts), otherwise it stays and
// is not added again while the program runs. A file that cannot be read or
// parsed stays and is tried again at every scan; one whose add fails stays
// and is tried again once it changes.
//
// Settings (read by start(), after the settings file is loaded):
// "autoload_interval" (seconds between scans, 0 = off, default 20),
// "autoload_dir" (the folder, default "./autoload"; a relative folder lies
// in the data folder), "autoload_remove" (1 delete, 0 keep; default delete)
// and, at every scan, "save_path" (where added torrents download; the
// downloads folder when unset).
//
// Threads: the setters and getters from any thread; scans on the watcher's
// own thread, which calls the engine without holding the watcher's lock.
// The settings store's change callbacks run inside the setters: they may
// read the watcher but must not call its setters.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <libtorrent/session_handle.hpp>
#include <spdlog/logger.h>

#include "core/autoload/watched_folder.hpp"
#include "core/settings/save_settings_interface.hpp"

namespace velmora {

struct auto_load_stats {
  std::uint64_t scans = 0;    // scans finished
  std::uint64_t added = 0;    // files whose torrent the engine took
  std::uint64_t failed = 0;   // files that could not be read, parsed or added
  std::uint64_t removed = 0;  // files deleted after their add
};

}  // namespace velmora

namespace velmora {

class auto_load {
 public:
  static constexpr std::int32_t default_interval = 20;
  // The largest ".torrent" file read, as for uploads.
  static constexpr std::size_t max_torrent_size = 10 * 1024 * 1024;
  // The most folder entries looked at in one scan.
  static constexpr std::size_t max_entries_per_scan = 100000;

  // Reads no setting and starts no thread. settings may be null (the
  // defaults then stay); it and the engine must outlive the watcher. log may
  // be null.
  auto_load(lt::session_handle ses, save_settings_interface* settings,
            std::shared_ptr<spdlog::logger> log = nullptr);
  // Stops and joins the watcher thread.
  ~auto_load();
  auto_load(auto_load const&) = delete;
  auto_load& operator=(auto_load const&) = delete;

  // Reads the settings, then starts the watcher thread: the first scan comes
  // 1 s later, at once when a folder was stored. False when already started,
  // stopped, or the thread could not be made.
  bool start();
  // Ends scanning for good; returns once the thread (when there is one) has
  // ended, after the file being handled. Safe before start() and twice.
  void stop();

  // Seconds between scans (negative counts as 0: no scanning). The same
  // value again does nothing; another is stored in "autoload_interval" and
  // the next scan comes that many seconds from now.
  void set_auto_load_interval(std::int32_t seconds);
  // Stores the folder in "autoload_dir" and scans it at once (unless
  // scanning is off).
  void set_auto_load_dir(std::string const& folder);

  std::string auto_load_dir() const;
  std::int32_t auto_load_interval() const;
  bool remove_files() const;
  // The folder a scan reads: auto_load_dir(), relative ones in the data folder.
  std::string resolved_dir() const;

  velmora::auto_load_stats stats() const;

  using clock = std::chrono::steady_clock;
  // Test seam: the clock scans are timed on. Call before start().
  void set_clock(std::function<clock::time_point()> now);
  // Test seam: the watcher then takes a turn (one scan when one is due on
  // its clock) only when step() asks, and never waits on time. Call before
  // start().
  void set_manual_steps(bool manual);
  // Asks for one turn and returns once it has ended: true, or false when
  // the watcher is not driven by steps, not started, or stopping.
  bool step();

 private:
  void run() noexcept;
  clock::time_point now() const;
  void end_step(std::uint64_t step);
  void scan(std::string const& folder, bool remove);
  // Adds one file of the folder; true when the engine took its torrent.
  bool add_file(velmora::watched_folder const& dir, std::string const& folder,
                std::string const& name, bool remove);
  std::string save_path() const;
  void log_error(std::string const& text) const noexcept;
  static std::string resolve(std::string const& folder);
  clock::time_point after(std::int32_t seconds) const;

  lt::session_handle ses_;
  save_settings_interface* settings_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex mutex_;  // guards the members down to next_scan_
  bool remove_ = true;
  std::string folder_;
  std::int32_t interval_ = default_interval;
  bool started_ = false;
  std::optional<clock::time_point> next_scan_;  // none: no scan pending
  std::condition_variable wake_;                // a setter, stop or step changed the above
  bool manual_ = false;                         // turns only on step()
  std::uint64_t steps_asked_ = 0;
  std::uint64_t steps_done_ = 0;
  std::condition_variable stepped_;  // a step's turn ended, or stopping

  std::function<clock::time_point()> clock_;  // guarded by mutex_; empty: clock::now

  std::atomic<bool> stopping_{false};
  std::mutex setter_mutex_;   // keeps setters' settings writes in the order of their changes
  std::mutex control_mutex_;  // one start or stop at a time; guards thread_
  std::thread thread_;

  // Used only by the watcher thread: files added in keep mode, and files
  // whose add failed (not tried again until they change).
  std::set<std::string> loaded_;
  std::map<std::string, velmora::file_identity> failed_;

  std::atomic<std::uint64_t> scans_{0};
  std::atomic<std::uint64_t> added_{0};
  std::atomic<std::uint64_t> failed_count_{0};
  std::atomic<std::uint64_t> removed_{0};
};

}  // namespace velmora
