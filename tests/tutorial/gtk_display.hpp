#pragma once
// The windows' tests draw on a private Xvfb display started by the test
// program (once per process), with GTK initialised on it; screenshots go to
// the build's test output folder. The GLib loop of the shell pumps GTK's
// events.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

#include <utility>
#include <vector>

#include "app/shell/glib_main_loop.hpp"
#include "app/tutorial/presentation_animator.hpp"

namespace velmora::test {

// Starts Xvfb and GTK on first use; false (with the reason in `why`) when
// either fails.
bool ensure_gtk_display(std::string& why);

// The program's GLib loop on this thread.
glib_main_loop& gtk_loop();

// Pumps GTK until pred holds or timeout passes; returns pred().
bool pump_gtk_until(std::function<bool()> const& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Shows window, waits until it is mapped and drawn at its current size.
bool show_and_draw(GtkWindow* window);

// Saves the window's pixels as <output>/<name>.png and prints the path;
// the path, or "" when it failed.
std::string screenshot(GtkWindow* window, std::string const& name);

// A frame clock the test drives: advance() moves the time and runs one
// frame.
class manual_clock final : public tutorial::frame_clock {
 public:
  std::chrono::microseconds now() override { return now_; }
  void add_tick(std::function<bool()> tick) override { ticks_.push_back(std::move(tick)); }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    auto ticks = std::exchange(ticks_, {});
    for (auto& t : ticks)
      if (t()) ticks_.push_back(std::move(t));
  }
  std::size_t ticking() const { return ticks_.size(); }

 private:
  std::chrono::microseconds now_{1000000};
  std::vector<std::function<bool()>> ticks_;
};

// The pixel at (x, y) of the window's last screenshot source, as 0..255 RGB.
struct pixel {
  int r = 0, g = 0, b = 0;
  friend bool operator==(pixel const&, pixel const&) = default;
};
pixel pixel_at(GtkWindow* window, int x, int y);

}  // namespace velmora::test
