#pragma once
// The bridge between the shell and the core. Built on the main thread by the
// main controller, which keeps it for the life of the process: the
// constructor builds the core (with the program's platform services, whose
// eleven function objects it installs, and the analytics reporter) and sends
// the start-up reports; start() starts the core and routes the engine's
// alerts to the main thread. The owner calls periodic_timer() every 0.1 s:
// it keeps the "autostart" setting in line with the autostart entry (at most
// once a second) and refreshes the torrent snapshot for the menus (at most
// once every 1.5 s) on a background queue. clean_up() sends the final
// reports and destroys the core; later calls that need the core do nothing.
//
// Threads: everything on the main thread except torrent_info() and the
// installed callbacks (any thread). The manager's state lives in a shared
// block that posted jobs hold, so a job that runs after the manager went
// does nothing harmful; the platform callbacks hold it weakly and do nothing
// once the manager is gone.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "app/shell/session_core.hpp"
#include "core/platform/platform_api.hpp"

namespace velmora {

class platformapi;

// The analytics the shell sends itself. The program's one forwards to the
// program-wide analytics reporter; tests record.
class shell_reporter {
 public:
  virtual ~shell_reporter() = default;
  // An event of the benchmark series 4103.
  virtual void report_event(std::string const& name, nlohmann::json const& body) = 0;
  virtual void report_ga_event(int kind, std::string const& category, std::string const& action,
                               std::string const& label, int value) = 0;
  virtual void report_cfu() = 0;
  virtual void flush() = 0;
  // Stops for good, then waits (bounded) until what was reported is sent.
  virtual void stop() = 0;
};

// Makes the program-wide analytics reporter over the core (logger
// "analytics_reporter"), stores it as the reporter instance and configures
// its daily ping. Throws std::system_error when it cannot be made.
std::shared_ptr<shell_reporter> make_program_reporter(session_core& core);

// The snapshot of a torrent list: {"downloading": [rows], "seeding": [rows]}
// with rows {"name", "speed" (total rate, decimal text), "paused", "queued"}.
nlohmann::json torrent_snapshot(std::vector<lt::torrent_status> const& list);

class session_manager {
 public:
  using task = std::function<void()>;
  struct services {
    std::string downloads;  // the core's default save path
    int log_level = 4;
    platformapi* platform = nullptr;  // the program-wide object the core keeps
    std::function<std::unique_ptr<session_core>(std::string const& downloads, platform_api*,
                                                int log_level)>
        make_core;
    // Null answer: no analytics. May throw std::system_error.
    std::function<std::shared_ptr<shell_reporter>(session_core&)> make_reporter;
    std::function<void(task)> post_main;        // the main loop
    std::function<void(task)> post_background;  // a pool thread
    std::function<double()> now;                // steady seconds
    std::function<bool()> is_app_running_first_time;
    // The desktop: autostart entry, handler registration, picker, listings.
    // align_autostart sets "autostart" to what the autostart entry says.
    std::function<void(save_settings_interface&)> align_autostart;
    std::function<bool(bool)> ensure_auto_start{};
    std::function<bool()> is_default_handler{};
    std::function<bool()> make_default_handler{};
    std::function<std::string(fs_picker_descriptor)> pick_path{};  // blocks the caller
    std::function<std::vector<browser_record>(std::string const&, bool folders, bool files)>
        list_directory{};
    std::function<std::vector<browser_record>()> list_volumes{};
  };

  // Builds the core, installs the callbacks, sends the start-up reports
  // and refreshes the snapshot once.
  explicit session_manager(services s);
  // Clears the desktop's notifications; the core belongs to clean_up().
  ~session_manager();
  session_manager(session_manager const&) = delete;
  session_manager& operator=(session_manager const&) = delete;

  // Handlers of the owner; from any thread once set.
  void set_notification_handler(std::function<void(std::string const&, std::string const&,
                                                   std::string const&, std::string const&)>
                                    h);
  void set_notification_removal_handler(std::function<void()> h);
  void set_sw_update_restart_handler(std::function<void()> h);
  // Posted to the main thread after a refresh that changed the snapshot.
  void set_snapshot_observer(std::function<void()> h);

  // Starts the core; url_handler opens addresses in the browser (any thread).
  void start(std::function<void(std::string const&)> url_handler);
  void periodic_timer();
  void verify_auto_start();
  void update_torrent_infos();
  // The last snapshot; any thread.
  nlohmann::json torrent_info() const;
  // A fresh one from the core (both lists empty without a core).
  nlohmann::json build_torrent_info();
  bool ui_running();
  void launch_ui();
  void set_local_api_user(std::string const& name);
  void start_wallet();
  void stop_wallet();
  void add_file(std::string const& text);
  // File URLs as their paths, other URLs as they are, in order.
  void add_files(std::vector<std::string> const& urls);
  // Any thread: url_handler, then the "browser_url" event.
  void open_url(std::string const& url);
  void new_version_notification(std::string const& title, std::string const& version);
  void new_helper_version_notification(std::string const& title, std::string const& version);
  void send_su_ping(std::string const& from, std::string const& to);
  void send_hu_ping(std::string const& name, std::string const& action);
  // Final reports, "exiting application", then the core is destroyed (after
  // a snapshot or helper job that uses it has finished). Once.
  void clean_up();

  bool has_core() const;
  // The core while it exists (main thread).
  session_core* core();

 private:
  struct state;
  void listen_for_callbacks();
  std::shared_ptr<state> state_;
};

}  // namespace velmora
