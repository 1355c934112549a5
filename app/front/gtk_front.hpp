#pragma once
// The desktop front of a program with a display: the tray menu, the alerts
// and the about window, with the front that points at them. The about
// window is made on its first showing, once the browser it opens links in
// is there. The tray icon shows through a StatusNotifier host or, without
// one, in an XEmbed tray. GTK must be initialised first. Main thread only.
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app/front/front_strings.hpp"
#include "app/front/gtk_about_window.hpp"
#include "app/front/gtk_alerts.hpp"
#include "app/front/gtk_status_menu.hpp"
#include "app/shell/desktop_front.hpp"

namespace velmora {
class browser_controller;
class defaults_store;
}  // namespace velmora

namespace velmora::front {

class gtk_front {
 public:
  struct options {
    std::filesystem::path resources;  // ui/, icons/ and strings/
    std::string identifier;           // the bundle identifier
    std::string app_name;             // the display name
  };
  // defaults must outlive this object.
  gtk_front(options opts, defaults_store const& defaults, std::shared_ptr<spdlog::logger> log);
  gtk_front(gtk_front const&) = delete;
  gtk_front& operator=(gtk_front const&) = delete;

  // Links of the about window open here; it must outlive this object. Until
  // it is set the about window is not shown.
  void set_browser(browser_controller* browser) { about_.browser = browser; }

  // Closes a shown alert as Escape would (the session ends without the user).
  void close_alerts() { alerts_.close_shown(); }

  // Points at this object's parts; tutorial gives the tutorial's state.
  desktop_front front(std::function<tutorial_state&()> tutorial);

 private:
  struct lazy_about final : about_window {
    void show() override;
    std::filesystem::path resources;
    browser_controller* browser = nullptr;
    std::shared_ptr<spdlog::logger> log;
    std::unique_ptr<gtk_about_window> window;
  };

  front_strings strings_;
  gtk_alerts alerts_;
  gtk_status_menu menu_;
  lazy_about about_;
};

}  // namespace velmora::front
