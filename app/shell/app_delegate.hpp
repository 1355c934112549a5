#pragma once
// The application delegate: decides the order of start-up, keeps the flags
// that govern quitting, queues what is opened before the core exists, builds
// the dock menu of running torrents (which the status menu copies) and hands
// every real task to the main controller, which it makes on first use. The
// program's entry routes its events here: launch finished, reopen (a launch
// with nothing to open), opened URLs, URL events (other texts), the dock
// menu, quit requests and termination. Main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/activation_policy.hpp"
#include "app/shell/desktop_front.hpp"
#include "app/shell/main_controller.hpp"

namespace velmora {

class defaults_store;

// Names in the dock menu are shortened to this width (points).
inline constexpr double dock_name_width = 216.0;

// "<n> B/s", "KB/s", "MB/s" or "GB/s" of a decimal text of bytes per second;
// empty or unreadable text counts as 0.
std::string menu_speed_text(std::string const& bytes_per_second);
// The name shortened around a middle "…" until width() says it fits.
std::string shortened_name(std::string const& name,
                           std::function<double(std::string_view)> const& width,
                           double limit = dock_name_width);
// The menu rows of a snapshot ({"downloading": [...], "seeding": [...]}).
dock_menu dock_menu_of(nlohmann::json const& snapshot,
                       std::function<double(std::string_view)> const& width);

class app_delegate {
 public:
  struct services {
    defaults_store* defaults = nullptr;
    activation_policy* policy = nullptr;
    // True when this launch is a second instance (the running one did not
    // take its items).
    std::function<bool()> another_instance_running;
    std::function<void()> check_webui_updates;
    std::function<std::unique_ptr<main_controller>(app_delegate&)> make_main_controller;
    std::function<std::string()> app_full_version;
    std::function<void()> check_crash_logs;
    // Ends the main loop (the entry then runs will_terminate).
    std::function<void()> quit_loop;
    // Where the dock menu's snapshot is written (standard output).
    std::function<void(std::string const&)> print;
    // The update checker's install; true when an update is being installed.
    std::function<bool()> install_update_if_available;
  };

  app_delegate(desktop_front front, services s);
  app_delegate(app_delegate const&) = delete;
  app_delegate& operator=(app_delegate const&) = delete;

  void did_finish_launching();
  bool should_handle_reopen();
  // URLs opened with the program: ".torrent" file URLs, then magnet links.
  void open_urls(std::vector<std::string> const& urls);
  // A URL event's text; nothing when there is none.
  void handle_get_url(std::optional<std::string> const& text);
  dock_menu application_dock_menu();
  // A quit request: asks when needed, then ends the loop when granted.
  void terminate();
  bool should_terminate();
  void will_terminate();
  void enable_silent_quit() { can_quit_without_prompt_ = true; }
  void silent_install_and_restart();
  // The session is ending (signal, log-out): quit without asking.
  void will_shut_down();
  void verify_auto_start();
  // The status menu's "show dock icon": the stored preference and the
  // policy, each inverted.
  void toggle_dock_icon();

  // Made on first use (which builds the core).
  main_controller& controller();
  bool has_controller() const { return controller_ != nullptr; }
  bool shutting_down() const { return shutting_down_; }
  bool can_quit_without_prompt() const { return can_quit_without_prompt_; }
  std::vector<std::string> const& files_to_open() const { return files_to_open_; }

 private:
  desktop_front front_;
  services svc_;
  bool shutting_down_ = false;
  bool can_quit_without_prompt_ = false;
  std::vector<std::string> files_to_open_;
  std::unique_ptr<main_controller> controller_;
};

// What a launch names, as the entry routes it: an empty list is a reopen;
// absolute paths (as file URLs) and "file:" URIs are opened URLs; every other
// text is a URL event.
struct routed_items {
  bool reopen = false;
  std::vector<std::string> urls;
  std::vector<std::string> events;
};
routed_items route_items(std::vector<std::string> const& items);

}  // namespace velmora
