/*
 * Starts a private X server and GTK at most once per process, and turns GTK's delayed showing and
 * drawing into calls that return when the work is done. Waiting goes through one shared GLib loop,
 * and a screenshot is taken only after a fresh draw was seen. Tests must get true from
 * ensure_gtk_display before they touch a window.
 */
#include "tests/tutorial/gtk_display.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "tests/support/probe_process.hpp"

// GTK, fontconfig and cairo keep caches for the life of the process.
extern "C" char const* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its name, hence the C linkage, and ignores leaks whose
  // stack matches one of the patterns.
  return "leak:libfontconfig.so\nleak:libcairo.so\n";
}

namespace velmora::test {
namespace {

// Neither ready nor a reason means that no start was tried yet.
struct display_state {
  std::unique_ptr<probe_process> xvfb;
  bool ready = false;
  std::string why;
};

display_state& state() {
  static display_state s;
  return s;
}

display_state& started() {
  auto& s = state();
  // A failure is remembered like a success, so a missing Xvfb costs one wait and not one for each
  // test.
  if (s.ready || !s.why.empty()) return s;
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  // With -displayfd Xvfb picks a free display number itself and writes it to the given descriptor,
  // here its standard output, once it accepts connections. A line "99" becomes DISPLAY ":99".
  s.xvfb = std::make_unique<probe_process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                               "1280x1024x24"},
      std::filesystem::temp_directory_path(), std::map<std::string, std::string>{});
  auto display = s.xvfb->wait_line("", std::chrono::seconds(60));
  if (!display) {
    s.why = "Xvfb did not start: " + s.xvfb->stderr_text();
    return s;
  }
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  // The variables above must be set by now, as GTK reads them while opening the display.
  if (!gtk_init_check(nullptr, nullptr)) {
    s.why = "GTK did not open display :" + *display;
    return s;
  }
  s.ready = true;
  return s;
}

}  // namespace

bool ensure_gtk_display(std::string& why) {
  auto& s = started();
  why = s.why;
  return s.ready;
}

glib_main_loop& gtk_loop() {
  static glib_main_loop loop;
  return loop;
}

bool pump_gtk_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout) {
  return gtk_loop().run_until(pred, timeout);
}

bool show_and_draw(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  if (!pump_gtk_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); })) return false;
  bool drawn = false;
  gulong const id =
      g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                               *static_cast<bool*>(flag) = true;
                               return FALSE;
                             }),
                             &drawn);
  gtk_widget_queue_draw(GTK_WIDGET(window));
  bool const ok = pump_gtk_until([&] { return drawn; });
  // The handler points at a local variable, so it has to go before this function returns, also
  // after a timeout.
  g_signal_handler_disconnect(window, id);
  // Waits until the X server has handled the drawing, so that pixels read next are the new ones.
  gdk_display_sync(gdk_display_get_default());
  return ok;
}

std::string screenshot(GtkWindow* window, std::string const& name) {
  if (!show_and_draw(window)) return "";
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  if (!w) return "";
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!pixels) return "";
  char const* const output = std::getenv("VELMORA_TEST_OUTPUT");
  std::filesystem::path const folder =
      output && *output ? std::filesystem::path(output) / "tutorial"
                        : std::filesystem::path(VELMORA_BINARY_DIR) / "test-output" / "tutorial";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string const path = (folder / (name + ".png")).string();
  bool const saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  if (!saved) return "";
  std::cout << "screenshot: " << path << std::endl;
  return path;
}

pixel pixel_at(GtkWindow* window, int x, int y) {
  pixel p;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window));
  // When nothing can be read the result is black, the default pixel.
  if (!w) return p;
  GdkPixbuf* one = gdk_pixbuf_get_from_window(w, x, y, 1, 1);
  if (!one) return p;
  guchar const* px = gdk_pixbuf_get_pixels(one);
  p = {px[0], px[1], px[2]};
  g_object_unref(one);
  return p;
}

}  // namespace velmora::test
