#pragma once
// Keeps every torrent of the engine in "resume.dat" so that it comes back at
// the next start. Learns of added, moved, finished and removed torrents from
// engine alerts on the main thread, asks for resume data when a torrent needs
// saving and spreads routine requests over a 15-minute cycle, writes each
// answer, and deletes a torrent's row when it is removed.
//
// Progress is not left to the routine cycle: a torrent that finished pieces
// is asked again once that progress is progress_save_delay old, every such
// torrent at once, and answers are written together in one transaction. A
// torrent whose files the engine is checking keeps its stored row: its
// have-list is not known until the check ends, when it is asked again.
//
// A marker beside the database ("resume.dat.running") exists while the
// program runs. Found at start, it means the last run was killed: stored
// torrents whose files changed after their row was asked for are re-added
// without their have-list, so the engine verifies the files and keeps what
// was written (finished torrents are never verified this way).
//
// The core drives it: load_all() once at start, on_tick() from a 1-second
// timer on the main loop, and at stop save_all() followed by
// wait_until_saved() (or its own loop over done() / last_progress()), then
// finish_stop().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <spdlog/logger.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"

namespace velmora::resume {
class resume_db;
class run_marker;
}  // namespace velmora::resume

namespace velmora {

class missing_files_aborter;

class save_resume final : public alert_observer {
 public:
  using clock = std::chrono::steady_clock;

  // Resume-data requests: with the info dictionary, only when changed.
  static constexpr lt::resume_data_flags_t request_flags =
      lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified;

  // Loading states reported by loading_status().
  static constexpr int not_loaded = 0;  // never loaded, or the stored rows could not be read
  static constexpr int loading = 1;
  static constexpr int loaded = 2;

  // Every tracked torrent is asked for resume data about once per interval.
  static constexpr std::chrono::seconds routine_interval{900};
  // A torrent that made progress is asked once its oldest unsaved progress is
  // this old: with the answer's way back, a stored row trails the download
  // by at most about 30 s.
  static constexpr std::chrono::seconds progress_save_delay{25};

  // Subscribes with the dispatcher, adds the missing-files plugin to the
  // engine and opens (creates) the database. A database that cannot be
  // opened is logged; the torrents then live only in the engine.
  save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger, std::string const& db_path,
              alert_dispatcher& dispatcher);
  ~save_resume();
  save_resume(save_resume const&) = delete;
  save_resume& operator=(save_resume const&) = delete;

  // Re-adds every stored torrent (asynchronously; the add alerts count the
  // loading down). Resume data keeps its own save path; defaults.save_path
  // applies to rows that have none. After a run that did not stop in order,
  // torrents whose files are newer than their row are verified from disk.
  // The engine gets load_window torrents at first and one more for each
  // answered: its alert queue keeps the largest size it ever had, and 10,000
  // add alerts at once left it holding some 19 MiB for the rest of the run.
  void load_all(lt::add_torrent_params const& defaults);
  static constexpr std::size_t load_window = 500;

  // Whether the run marker was found at construction.
  bool last_run_unclean() const;

  // The stored resume data of one torrent (40-hex key). False, with ec set to
  // "no such file or directory", when there is none.
  bool load_one(lt::sha1_hash const& key, std::vector<char>& out, lt::error_code& ec);

  void handle_alert(lt::alert const* a) override;

  // The routine step and the progress step, from the core's 1-second timer
  // (the engine's periodic stats alert that used to drive it is gone); writes
  // answers still held. Also gives up on a loading that has made no progress
  // for the configured stall time-out.
  void on_tick() { on_tick(clock::now()); }
  void on_tick(clock::time_point now);

  // Asks every tracked torrent that needs it for resume data and ends the
  // routine requests.
  void save_all();

  // True when every request has been answered (or given up).
  bool done() const { return outstanding_.load() == 0; }
  int outstanding() const { return outstanding_.load(); }
  // When the last request was made or the last answer came: a stop that waits
  // gives up when this lies too far back.
  clock::time_point last_progress() const;
  // Logs the torrents whose answers never came and stops waiting for them.
  void give_up();

  // The stop's wait: hands out engine alerts (waiting up to 1 s at a time)
  // until done(), or until no answer has come for stall_timeout, or the
  // dispatcher is aborted. Each batch of answers is written in one
  // transaction. Returns done() (after give_up() when it stalled).
  bool wait_until_saved(std::chrono::milliseconds stall_timeout);

  // The stop's last step, after the wait: writes what is held and removes the
  // run marker when every kept torrent's row is current (all answers came and
  // no torrent is being checked). True when it removed the marker.
  bool finish_stop();

  // The loading state (0, 1, 2) and the number of stored torrents handed to
  // the engine and not yet answered. Safe from any thread.
  void loading_status(int& state, int& pending) const;

  // The plugin that stops torrents whose files shrank; it keeps the reason.
  std::shared_ptr<missing_files_aborter> const& aborter() const { return aborter_; }

 private:
  void on_add(lt::add_torrent_alert const& a);
  void on_removed(lt::torrent_removed_alert const& a);
  void on_resume_data(lt::save_resume_data_alert const& a);
  void on_dropped(lt::alerts_dropped_alert const& a);

  void track(lt::torrent_handle const& h);
  void track(lt::torrent_handle const& h, lt::add_torrent_params const& p);
  void keep(lt::torrent_handle const& h, lt::sha1_hash const& key, std::string const& name,
            bool has_metadata, bool checking,
            std::function<std::vector<char>()> const& placeholder);
  void adopt(lt::torrent_handle const& h);
  void untrack(lt::torrent_handle h, lt::sha1_hash key, char const* why);
  bool is_tracked(lt::torrent_handle const& h) const { return keys_.count(h) != 0; }
  void follow_key_change(lt::torrent_handle const& h, lt::sha1_hash const& now_key);
  bool request(lt::torrent_handle const& h, lt::sha1_hash const& key,
               lt::resume_data_flags_t flags = request_flags);
  void answered(lt::torrent_handle const& h);
  void load_answered(lt::sha1_hash const& key);
  // Hands up to n of the stored torrents not handed over yet to the engine.
  void hand_over_loads(std::size_t n);
  void finish_loading(bool log_done);
  void reconcile(bool saves_lost, bool changes_lost);
  void routine_step(clock::time_point now);
  void progress_step(clock::time_point now);
  void on_checked(lt::torrent_handle const& h);
  void on_state(lt::state_changed_alert const& a);
  // Writes the held answers in one transaction.
  void write_rows();
  void touch_progress();

  lt::session& ses_;
  std::shared_ptr<spdlog::logger> log_;
  alert_dispatcher* dispatcher_;
  std::unique_ptr<velmora::resume::resume_db> db_;

  mutable std::mutex load_mutex_;  // guards state_ and pending_
  int state_ = not_loaded;
  int pending_ = 0;

  // Main thread only from here on.
  std::set<lt::sha1_hash> pending_loads_;          // keys read by load_all and not answered yet
  std::deque<lt::add_torrent_params> load_queue_;  // read and not handed to the engine yet
  clock::time_point last_load_progress_{};

  // Tracked torrents by key (ordered, so the routine cursor survives inserts
  // and removals), and the key of each tracked handle.
  std::map<lt::sha1_hash, lt::torrent_handle> tracked_;
  std::map<lt::torrent_handle, lt::sha1_hash> keys_;
  // Added with the dialog tag: no row until their storage is moved.
  std::set<lt::torrent_handle> excluded_;
  // The key the routine step asked last; it goes on with the next one.
  std::optional<lt::sha1_hash> cursor_;
  clock::time_point last_routine_;
  bool stopping_ = false;

  // Requests not answered yet: the torrent's key (for the log), how many,
  // and when the oldest of them was made (ms since the Unix epoch: rows
  // record it, to be compared with the files' modification times).
  struct awaited {
    lt::sha1_hash key;
    int count = 0;
    std::int64_t since_ms = 0;
  };
  std::map<lt::torrent_handle, awaited> awaiting_;
  std::atomic<int> outstanding_{0};
  std::atomic<clock::rep> last_progress_{0};
  bool gave_up_ = false;

  // Tracked torrents whose files the engine checks (from their add, or from
  // entering a checking state, until their checked alert).
  std::set<lt::torrent_handle> unchecked_;
  // Tracked torrents that finished pieces since they were last asked, and
  // when the first of those pieces finished.
  std::map<lt::torrent_handle, clock::time_point> progressed_;
  // Answers not written yet, by key; written together when no request is
  // outstanding, at the next tick, or at the stop.
  struct held_row {
    std::vector<char> data;
    std::int64_t saved_at_ms = 0;
  };
  std::map<lt::sha1_hash, held_row> held_;

  std::unique_ptr<velmora::resume::run_marker> marker_;

  std::shared_ptr<missing_files_aborter> aborter_;
};

}  // namespace velmora
