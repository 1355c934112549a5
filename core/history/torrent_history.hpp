#pragma once
// The change history of the engine's torrents, for incremental list requests.
//
// Every torrent has an entry with its latest status and the frame in which it
// last changed; removals are logged with their frame; failed adds leave a
// message. A frame is the history's change counter: it advances with every
// state update the engine delivers, and when a client is handed a frame for
// which changes were recorded. A client sends the last frame it was given and
// gets only what changed after it.
//
// Alerts arrive on the main thread; queries come from any thread. A worker
// thread asks the engine for a state update about every 0.9 s and waits for
// it to be applied before it asks again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_handle.hpp>
#include <spdlog/logger.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"
#include "core/history/history_records.hpp"

namespace velmora {

namespace history {
struct entries_holder;
}

// Timing of the history worker; the defaults are the program's.
struct history_options {
  // Pause between two state-update requests.
  std::chrono::nanoseconds post_interval = std::chrono::milliseconds(900);
  // How long the worker waits for the state update it asked for before it
  // asks again (the engine may drop the alert).
  std::chrono::milliseconds update_timeout = std::chrono::seconds(5);
  // Whether the constructor starts the worker.
  bool start_worker = true;
  // Runs first thing on the worker thread (lets tests hold the worker back).
  std::function<void()> on_worker_start;
};

}  // namespace velmora

namespace velmora {

class torrent_history final : public alert_observer {
 public:
  using options = velmora::history_options;

  // The dispatcher must outlive the history.
  torrent_history(lt::session_handle ses, alert_dispatcher& dispatcher,
                  std::shared_ptr<spdlog::logger> log = {}, options opts = {});
  // Stops the worker when stop() was not called, then unsubscribes.
  ~torrent_history();
  torrent_history(torrent_history const&) = delete;
  torrent_history& operator=(torrent_history const&) = delete;

  // Starts the worker unless it runs or the history was stopped.
  void start();
  // Ends and joins the worker, also one that has not begun to run yet.
  // Idempotent; no worker starts afterwards.
  void stop();

  void handle_alert(lt::alert const* a) override;

  // Appends the statuses of entries changed after frame `since`, most
  // recently changed first: pending-dialog entries to pending, the others to
  // updated. A `since` at or above the current frame yields nothing new.
  void updated_since(std::int32_t since, std::vector<lt::torrent_status>& updated,
                     std::vector<lt::torrent_status>& pending) const;
  // Calls fn with each status updated_since(0, ...) would append to
  // `updated`, in that order, under the history's lock: without copying
  // them, for a caller that needs a few fields of every torrent. fn must be
  // quick and must not call the history.
  void visit_updated(std::function<void(lt::torrent_status const&)> const& fn) const;
  // Replaces removed with the keys of torrents removed after frame `since`
  // that existed at `since`, newest first.
  void removed_since(std::int32_t since, std::vector<lt::sha1_hash>& removed) const;
  // The frame to hand to a client after its queries: advances it once when
  // changes were recorded for the next frame.
  std::int32_t frame();

  // The three list queries and frame() under one lock, so that nothing
  // recorded between them can be missed.
  struct list_result {
    std::vector<lt::torrent_status> updated;
    std::vector<lt::torrent_status> pending;
    std::vector<lt::sha1_hash> removed;
    std::int32_t frame = 0;
    // The newest frame whose removal records were trimmed from the log: a
    // client whose frame is older may have missed removals.
    std::int32_t trimmed_frame = 0;
  };
  list_result list_since(std::int32_t since);
  // list_since without the copies: each status list_since would copy is
  // handed to visit instead (pending: waiting in the add dialog), in the
  // same order, under the history's lock; the result's updated and pending
  // stay empty. visit must be quick and must not call the history.
  list_result visit_since(
      std::int32_t since,
      std::function<void(lt::torrent_status const&, bool pending)> const& visit);

  // Moves the failed-add messages out.
  std::vector<history_message> take_messages();
  // Records a failed add that never reached the engine (an add by URL whose
  // download failed).
  void add_message(lt::error_code const& error, std::string url);

  // The recorded status, or a default status whose info-hash is key.
  lt::torrent_status get_torrent_status(lt::sha1_hash const& key) const;

  // How many torrents the history has an entry for.
  std::size_t torrent_count() const;

  // Diagnostics.
  static constexpr int worker_started = 1;
  static constexpr int worker_running = 2;
  static constexpr int worker_stop_requested = 3;
  static constexpr int worker_ended = 4;
  int worker_state() const;
  std::int32_t current_frame() const;       // without advancing it
  std::uint64_t updates_requested() const;  // state updates the worker asked for
  std::uint64_t updates_missed() const;     // requests that timed out

 private:
  void on_add(lt::add_torrent_alert const& a);
  void on_removed(lt::torrent_removed_alert const& a);
  void on_state_update(lt::state_update_alert const& a);
  void on_storage_moved(lt::storage_moved_alert const& a);
  void on_storage_move_failed(lt::storage_moved_failed_alert const& a);

  // With mutex_ held.
  void trim_removals();
  void collect_updated(std::int32_t since, std::vector<lt::torrent_status>& updated,
                       std::vector<lt::torrent_status>& pending) const;
  void finish_list(std::int32_t since, list_result& r);
  void collect_removed(std::int32_t since, std::vector<lt::sha1_hash>& removed) const;
  std::int32_t take_frame();

  void run_worker() noexcept;

  options const opts_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex mutex_;  // guards every member below up to dispatcher_
  std::condition_variable cv_;
  std::thread worker_;
  int worker_state_ = 0;
  std::unique_ptr<velmora::history::entries_holder> entries_;
  std::deque<removed_record> removals_;  // newest first
  std::vector<history_message> messages_;
  std::int32_t frame_ = 1;
  std::int32_t trimmed_frame_ = 0;  // newest frame of a trimmed removal record
  bool next_frame_ = false;         // changes stamped frame_ + 1 not yet handed out
  bool stop_ = false;
  std::uint64_t updates_applied_ = 0;  // state updates applied so far
  std::uint64_t updates_requested_ = 0;
  std::uint64_t updates_missed_ = 0;

  alert_dispatcher& dispatcher_;
  lt::session_handle ses_;
};

}  // namespace velmora
