/*
 * Takes the place of a desktop by counting, logging and answering at once, so no call waits for a
 * user.
 */
#include "app/shell/headless_front.hpp"

#include <glib.h>

#include "app/shell/bundle_info.hpp"

namespace velmora {

double headless_status_menu::text_width(std::string_view text) const {
  // Counts code points, not bytes: a two-byte "é" measures 7.0, not 14.0.
  auto const n = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  return code_point_width * static_cast<double>(n);
}

void headless_status_menu::contents_changed() {
  // Counted before the observer runs, so an observer that reads changes() sees the change it is
  // told about.
  ++changes_;
  if (observer_) observer_();
}

void headless_about::show() {
  if (log_)
    log_->info("{} {} ({})", bundle_info::app_name(), bundle_info::release_version(),
               bundle_info::bundle_version());
}

bool headless_alerts::show_quit_confirmation() {
  if (log_) log_->info("Quit confirmed (no window to ask in)");
  return true;
}

void headless_alerts::show_already_running_alert() {
  std::fprintf(stderr, "velmora: %s is already running.\n", bundle_info::app_name().c_str());
}

}  // namespace velmora
