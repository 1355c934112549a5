#pragma once
// The shell's facade over the core: made once by the application delegate,
// it makes the session manager (which builds and starts the core), starts
// the wallet helper's version check on the "helper install" queue, wires
// the browser, the notifications, the restart for an update, the status
// menu (commands, tutorial state, drops) and the program's update check, and
// forwards the delegate's requests to the session manager. Main thread,
// except the handlers the session manager calls (any thread).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/desktop_front.hpp"
#include "app/shell/session_manager.hpp"

namespace velmora {

class main_controller {
 public:
  using task = std::function<void()>;
  using version_handler = std::function<void(std::string const& title, std::string const& version)>;
  struct services {
    std::function<std::unique_ptr<session_manager>()> make_session_manager;
    // The wallet helper's version check, made over the manager; run once on
    // the "helper install" queue.
    std::function<task(session_manager&)> make_helper_check;
    std::function<void(task)> post_helper_install;
    std::function<void(task)> post_main;
    // The browser and the notifications (any thread).
    std::function<void(std::string const&)> open_url;
    std::function<void(std::string const&, std::string const&, std::string const&,
                       std::string const&)>
        post_notification;
    std::function<void()> clear_notifications;
    // The delegate's silent install and restart; empty: a restart request
    // does nothing.
    std::function<void()> silent_install_and_restart;
    // The program's update check.
    std::function<void(version_handler)> set_version_handler;
    std::function<void()> check_for_updates;
    // Desktop registration.
    std::function<bool(std::string_view)> can_accept_file;
    std::function<bool()> set_default_app;
    std::function<bool(bool)> ensure_auto_start;
    // Status-menu commands: terminate asks the delegate (its decision
    // applies); toggle_dock_icon stores the inverse background preference
    // and toggles the activation policy.
    std::function<void()> terminate;
    std::function<void()> toggle_dock_icon;
    // Tutorial videos: the program's flavour picks the first ("v...") or
    // the second; each opens in a browser of its own.
    std::function<std::string()> app_flavor;
    std::string tutorial_video_first;
    std::string tutorial_video_second;
    std::function<void(std::string const&)> open_url_once;
  };

  main_controller(desktop_front const& front, services s);
  main_controller(main_controller const&) = delete;
  main_controller& operator=(main_controller const&) = delete;

  nlohmann::json torrent_info() const;
  void launch_ui();
  void launch_ui_if_not_running();
  // Added when the desktop would hand it to the program (a torrent-file name
  // or a magnet link); false otherwise.
  bool open_file_with_file(std::string const& text);
  void open_files_with_files(std::vector<std::string> const& urls);
  void new_version_notification(std::string const& title, std::string const& version);
  void clean_up();
  void update_app_for_first_time();
  void send_su_ping(std::string const& from, std::string const& to);
  void verify_auto_start();
  // A status-menu command (menu_command codes; others do nothing).
  void menu_action(int code);

  session_manager& sessions() { return *sessions_; }

 private:
  void handle_drop(std::vector<std::string> const& urls);

  desktop_front front_;
  services svc_;
  std::unique_ptr<session_manager> sessions_;
  // Callbacks handed out hold this weakly.
  std::shared_ptr<main_controller*> self_;
};

}  // namespace velmora
