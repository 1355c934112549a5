/*
 * Builds the strings, alerts and tray menu at once but the about window on demand, and gives out
 * pointers to them as one front.
 */
#include "app/front/gtk_front.hpp"

#include <utility>

namespace velmora::front {

gtk_front::gtk_front(options opts, defaults_store const& defaults,
                     std::shared_ptr<spdlog::logger> log)
    : strings_(opts.resources),
      alerts_(strings_, opts.app_name, log),
      menu_(
          gtk_status_menu::options{
              .resources = opts.resources, .indicator_id = opts.identifier, .title = opts.app_name},
          defaults, log) {
  // The members above copy from opts, so it is moved from only here, after their construction.
  about_.resources = std::move(opts.resources);
  about_.log = std::move(log);
}

desktop_front gtk_front::front(std::function<tutorial_state&()> tutorial) {
  return {.menu = &menu_, .about = &about_, .alerts = &alerts_, .tutorial = std::move(tutorial)};
}

void gtk_front::lazy_about::show() {
  if (!window) {
    if (browser == nullptr) {
      if (log) log->warn("about window: asked for before the browser is there");
      return;
    }
    // The window holds this browser by reference, so a later set_browser() does not reach it.
    window = std::make_unique<gtk_about_window>(gtk_about_window::options{.resources = resources},
                                                *browser, log);
  }
  window->show();
}

}  // namespace velmora::front
