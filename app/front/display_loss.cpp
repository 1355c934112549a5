#include "app/front/display_loss.hpp"

#include <utility>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace velmora::front {
namespace {

struct watcher {
  std::function<void()> stop;
  std::shared_ptr<spdlog::logger> log;
  bool lost = false;
};

// Main thread only (Xlib calls both from the thread that read the display).
watcher& the_watcher() {
  static watcher w;
  return w;
}

int on_io_error(Display*) {
  // Returning lets Xlib go on to the exit handler below.
  auto& w = the_watcher();
  if (!w.lost && w.log) w.log->error("the display went away: stopping");
  return 0;
}

void on_io_error_exit(Display*, void*) {
  auto& w = the_watcher();
  if (w.lost) return;
  w.lost = true;
  if (w.stop) w.stop();
}

}  // namespace

bool watch_display_loss(std::function<void()> stop, std::shared_ptr<spdlog::logger> log) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  auto& w = the_watcher();
  w.stop = std::move(stop);
  w.log = std::move(log);
  XSetIOErrorHandler(&on_io_error);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &on_io_error_exit, nullptr);
  return true;
}

}  // namespace velmora::front
