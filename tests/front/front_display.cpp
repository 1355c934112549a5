/*
 * Gives the tests of one process a virtual X screen and keeps pictures of what is drawn on it. The
 * first call of front_display() does the whole start in order, environment, session bus, Xvfb,
 * then GTK, and later calls return the stored name. save_screenshot() needs a window of an open
 * display and returns a path that has_content() can read back, with an empty path standing for
 * failure.
 */
#include "tests/front/front_display.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtk/gtk.h>

#include "tests/support/fake_notification_server.hpp"
#include "tests/support/probe_process.hpp"

namespace velmora::test {

std::string const& front_display() {
  static std::string const display = [] {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // GDK_SCALE and the theme stay fixed, so pictures compare across hosts.
    ::setenv("GDK_SCALE", "1", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    private_session_bus();
    static auto const xvfb = std::make_unique<probe_process>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 "1024x768x24"},
        "/", std::map<std::string, std::string>{});
    // With -displayfd 1 the server picks a free display number and writes it to its standard
    // output once it is ready, so test processes running side by side do not collide. A line of
    // "99" makes the name ":99".
    auto number = xvfb->wait_line("", std::chrono::seconds(60));
    if (!number) throw std::runtime_error("Xvfb did not start: " + xvfb->stderr_text());
    std::string name = ":" + *number;
    ::setenv("DISPLAY", name.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open " + name);
    return name;
  }();
  return display;
}

std::filesystem::path front_output_folder() {
  std::filesystem::path folder = std::filesystem::path(VELMORA_BINARY_DIR) / "front-output";
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path save_screenshot(GdkWindow* window, std::string const& name) {
  if (window == nullptr) return {};
  // Waits until the X server has handled the requests sent so far, so the pixels read below
  // include them.
  gdk_display_sync(gdk_window_get_display(window));
  int const w = gdk_window_get_width(window);
  int const h = gdk_window_get_height(window);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, w, h);
  if (pixels == nullptr) return {};
  auto const path = front_output_folder() / (name + ".png");
  gboolean const saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  if (!saved) return {};
  std::printf("screenshot: %s\n", path.c_str());
  std::fflush(stdout);
  return path;
}

bool has_content(std::filesystem::path const& png) {
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixels == nullptr) return false;
  int const n = gdk_pixbuf_get_n_channels(pixels);
  int const stride = gdk_pixbuf_get_rowstride(pixels);
  guchar const* data = gdk_pixbuf_read_pixels(pixels);
  bool varied = false;
  // Every pixel is compared with the top left one, and the first difference ends both loops. Alpha
  // is not looked at, and rows are stepped by stride because they may be padded.
  for (int y = 0; y < gdk_pixbuf_get_height(pixels) && !varied; ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels) && !varied; ++x) {
      for (int c = 0; c < 3; ++c) varied |= data[y * stride + x * n + c] != data[c];
    }
  }
  g_object_unref(pixels);
  return varied;
}

}  // namespace velmora::test

// fontconfig keeps its caches until the process ends; LeakSanitizer would
// report them as leaks of every test that draws text.
extern "C" char const* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
