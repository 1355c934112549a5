#pragma once
// The core object: hosts the engine and owns every service of the core, the
// web-UI service and the media streamer. Built, started, stopped and
// destroyed on the main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"
#include "core/autoload/auto_load.hpp"
#include "core/errors/error_logger.hpp"
#include "core/history/torrent_history.hpp"
#include "core/logging/logger_registry.hpp"
#include "core/pieces/file_requests.hpp"
#include "core/platform/platform_api.hpp"
#include "core/resume/save_resume.hpp"
#include "core/settings/save_settings.hpp"
#include "core/settings/settings_logger.hpp"
#include "app/stats/session_reports.hpp"
#include "app/stats/stats_threads.hpp"
#include "core/store/general_store.hpp"
#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/download/file_downloader.hpp"
#include "libtorrent-webui/src/forwarder/http_proxy.hpp"
#include "libtorrent-webui/src/launcher/webui_launcher.hpp"
#include "libtorrent-webui/src/remote/remote_connection.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "libtorrent-webui/src/store/general_store_http.hpp"
#include "libtorrent-webui/src/tasks/webui_task_handler.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "media/notifier/notifier.hpp"
#include "media/streamer/media_streamer.hpp"
#include "net/resolver.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"
#include "telemetry/update/update_interface.hpp"
#include "wallet/wallet_api.hpp"

namespace velmora {

class update_receiver;

class web_session : public velmora::alert_observer, public update_interface {
 public:
  web_session(std::string const& downloads_folder, platform_api* platform,
              update_platform_api* update_platform, int log_level);
  ~web_session();
  web_session(web_session const&) = delete;
  web_session& operator=(web_session const&) = delete;

  // False when stopped or stopping.
  bool start();
  // Idempotent; the destructor runs it too.
  void stop();

  // Every known torrent.
  std::vector<lt::torrent_status> get_torrent_list();
  // Dispatches the engine's pending alerts on the main thread.
  void process_alerts();
  // The shell calls this about once a second on the main thread: the resume
  // store's routine saves.
  void tick();
  void launch_wallet();
  void stop_wallet();
  void report_session_stats();
  bool is_server_running() const;
  std::shared_ptr<spdlog::logger> get_logger(std::string const& name);
  boost::asio::io_context& get_io_context();
  std::shared_ptr<velmora::net::resolver> get_resolver() { return resolver_; }

  // Entry points used while the program runs.
  std::array<std::uint8_t, 16> get_uid();
  std::string get_client_id();
  int get_ga_sample_percent();
  void analytics_bucket(bool force);
  std::pair<std::string, std::string> get_local_api_user(std::string const& name);
  // Adds a torrent from an http(s) URL, a magnet link or a file path.
  void add_torrent_url(std::string const& text);
  // Opens the web UI in the browser once its base address is known.
  void launch_web_ui(bool only_if_not_running, bool first_run, std::string const& media);
  static void report_exception(nlohmann::json const& body);

  // Engine alerts of the six types the core itself follows.
  void handle_alert(lt::alert const* a) override;
  void on_update_row(std::string const& name, std::string const& version, bool ready) override;
  void on_feed_config(nlohmann::json const& config) override;

  // Members the shell and tests reach.
  lt::session& engine() { return *ses_; }
  velmora::save_settings_interface& settings() { return settings_; }
  general_store_interface& store() { return store_; }
  velmora::torrent_history& history() { return history_; }
  velmora::save_resume& resume() { return resume_; }
  webui_server& server() { return server_; }
  alert_dispatcher& dispatcher() { return dispatcher_; }
  velmora::auth& authentication() { return auth_; }
  webui_task_handler& tasks() { return tasks_; }
  velmora::velmora_webui& webui() { return webui_; }
  velmora::media_streamer& streamer() { return streamer_; }
  velmora::auto_load& autoload() { return auto_load_; }
  webui_launcher& launcher() { return launcher_; }

  bool stopping() const { return stopping_.load(); }
  bool stopped() const { return stopped_.load(); }
  // Read directly by the analytics reporter.
  std::atomic<bool> send_analytics{true};

 private:
  void on_int_setting(std::string const& name, std::int64_t value);
  void on_string_setting(std::string const& name, std::string const& value);
  void load_engine_state();
  void save_engine_state();
  void wait_for_resume_data();
  std::vector<http_handler*> handlers();

  // Members in construction order; destroyed in reverse.
  logger_registry registry_;
  std::unique_ptr<lt::session> ses_;
  alert_dispatcher dispatcher_;
  velmora::error_logger error_logger_;
  velmora::save_settings settings_;
  velmora::torrent_history history_;
  velmora::auth auth_;
  velmora::save_resume resume_;
  velmora::auto_load auto_load_;
  fennicserver::notifier notifier_;
  std::shared_ptr<settings_logger> settings_logger_;
  platform_api* platform_;
  update_platform_api* update_platform_;
  general_store store_;
  std::shared_ptr<tevra_stats_calculator> stats_;
  webui_task_handler tasks_;
  velmora::velmora_webui webui_;
  std::shared_ptr<file_requests> file_requests_;
  velmora::file_downloader file_downloader_;
  velmora::media_streamer streamer_;
  webui_launcher launcher_;
  http_proxy forwarder_;
  velmora::general_store_http store_http_;
  webui_server server_;
  std::shared_ptr<velmora::net::resolver> resolver_;
  std::shared_ptr<remote_connection> remote_;
  // The update check's way back in; cleared by stop.
  std::shared_ptr<velmora::update_receiver> feed_receiver_;

  std::atomic<bool> add_torrent_new_tab_{true};
  std::atomic<bool> forced_analytics_{false};
  int alert_loop_state_ = 0;  // 0 idle, 1 running, 2 run again
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopping_{false};

  // ---- Alert handling state (web_session_alerts.cpp) ----
 public:
  // The wallet plugin's events; installed as its alert receiver, called on
  // the engine's network thread, which runs the wallet.
  void on_wallet_alert(kvtwallet::alert const& a);

 private:
  void on_piece_finished(lt::piece_finished_alert const& a);
  void on_torrent_added(lt::add_torrent_alert const& a);
  void on_state_changed(lt::state_changed_alert const& a);
  void send_completion_report(lt::torrent_handle const& h);
  void on_helper_update(std::string const& version);
  // The wallet plugin as it is now (the launch thread replaces it).
  std::shared_ptr<wallet_plugin> current_wallet();
  // How fast each download got going, by handle; main thread only. Made on
  // the first finished piece.
  struct timing_map;
  struct timing_map_deleter {
    void operator()(timing_map* m) const;
  };
  std::unique_ptr<timing_map, timing_map_deleter> torrent_timings_;
  // ---- end of alert handling state ----

  // Last, so it is destroyed first: its threads read the members above.
  std::unique_ptr<velmora::stats_threads> stats_threads_;
};

}  // namespace velmora
