#pragma once
// What the shell's controllers need of the desktop front: the status menu,
// the about window, the two alerts and the tutorial's state. The desktop
// (GTK) front and a headless one implement these; tests record calls.
// All of it is called on the main thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One item of the dock menu: a section header ("Downloading:", "Seeding:")
// or a torrent row. The status menu copies the titles as disabled rows.
struct menu_row {
  std::string title;
  bool enabled = false;
  std::int64_t tag = 0;  // 1001, 1002, ... for rows of a section; 0 for headers
};
using dock_menu = std::vector<menu_row>;

// Menu commands, as the status menu hands them to its handler.
enum menu_command : int {
  menu_about = 0,
  menu_open = 1,
  menu_show_dock_icon = 2,
  menu_preferences = 3,
  menu_tutorial = 4,
  menu_quit = 5,
};

class status_menu {
 public:
  virtual ~status_menu() = default;
  // Once at start: the menu's commands reach handler with their codes.
  virtual void setup_status_menu(std::function<void(int code)> handler) = 0;
  // Whether the tutorial command is enabled; unset means disabled.
  virtual void set_tutorial_enable_handler(std::function<bool()> handler) = 0;
  // Files dropped on the icon, as "file://" URLs, in drop order.
  virtual void set_drop_handler(std::function<void(std::vector<std::string> const&)> handler) = 0;
  // Where the torrent rows come from (the delegate's dock menu).
  virtual void set_dock_menu_source(std::function<dock_menu()> source) = 0;
  // Width of text drawn in the menu's font, in points; torrent names are
  // shortened to fit.
  virtual double text_width(std::string_view text) const = 0;
  // The torrent snapshot, the background preference or the tutorial's state
  // changed: a menu kept by a host gets its rows and states again.
  virtual void contents_changed() = 0;
};

class about_window {
 public:
  virtual ~about_window() = default;
  // Shows the window and brings it to the front.
  virtual void show() = 0;
};

class app_alerts {
 public:
  virtual ~app_alerts() = default;
  // True when the user chose "Quit"; blocks in a nested loop while shown.
  virtual bool show_quit_confirmation() = 0;
  // Says that another copy is running; blocks until dismissed.
  virtual void show_already_running_alert() = 0;
};

class tutorial_state {
 public:
  virtual ~tutorial_state() = default;
  // The tutorial pictures are on disk (never goes back to false).
  virtual bool is_downloaded() const = 0;
};

// The front the program hands to the application delegate. tutorial() makes
// the tutorial's manager on its first call, which starts its check.
struct desktop_front {
  status_menu* menu = nullptr;
  about_window* about = nullptr;
  app_alerts* alerts = nullptr;
  std::function<tutorial_state&()> tutorial;
};

}  // namespace velmora
