#pragma once
// The core as the session manager drives it: the few operations of
// web_session the shell calls, so the manager can be run against a
// recording core in tests. web_session_core forwards to a real web_session
// it owns. Threads as web_session's: built, started and destroyed on the
// main thread; torrent_list, visit_torrents and post_to_network from any
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/torrent_status.hpp>
#include <spdlog/logger.h>

namespace velmora {

class analytics_session;
class general_store_interface;
class save_settings_interface;
class web_session;

class session_core {
 public:
  virtual ~session_core() = default;

  virtual bool start() = 0;
  virtual bool is_server_running() = 0;
  virtual void process_alerts() = 0;
  // Called on the engine's network thread whenever alerts are waiting.
  virtual void set_alert_notify(std::function<void()> fn) = 0;
  virtual std::vector<lt::torrent_status> torrent_list() = 0;
  // Calls fn with each status of torrent_list(), in that order, without
  // copying them; fn must be quick and call nothing of the core.
  virtual void visit_torrents(std::function<void(lt::torrent_status const&)> const& fn) {
    for (auto const& st : torrent_list()) fn(st);
  }
  virtual void launch_web_ui(bool only_if_not_running, bool first_run,
                             std::string const& media) = 0;
  virtual bool is_ui_running() = 0;
  virtual void add_torrent_url(std::string const& text) = 0;
  virtual void launch_wallet() = 0;
  virtual void stop_wallet() = 0;
  virtual void report_session_stats() = 0;
  virtual void on_update_row(std::string const& name, std::string const& version) = 0;
  virtual std::pair<std::string, std::string> get_local_api_user(std::string const& name) = 0;
  // Runs fn on the engine's network thread.
  virtual void post_to_network(std::function<void()> fn) = 0;
  // The shell's once-a-second work of the core (routine resume saves).
  virtual void tick() = 0;
  virtual std::shared_ptr<spdlog::logger> get_logger(std::string const& name) = 0;
  virtual save_settings_interface& settings() = 0;
  virtual general_store_interface& store() = 0;
  // The core as the analytics reporter sees it.
  virtual analytics_session& analytics() = 0;
};

// Builds the real core (downloads folder, platform services, log level).
std::unique_ptr<session_core> make_web_session_core(std::string const& downloads,
                                                    class platform_api* platform, int log_level);
// The web_session behind a core made by make_web_session_core (tests,
// benchmarks); null for any other core.
web_session* real_session(session_core& core);

}  // namespace velmora
