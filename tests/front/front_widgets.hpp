#pragma once
// Driving GTK windows from a test: key presses delivered the way GDK hands
// them to GTK, waiting until a window has been drawn, and acting on the next
// message dialog once it is on screen (it runs in a nested loop, so the
// action runs from inside that loop).
#include <filesystem>
#include <functional>
#include <string>

#include "app/shell/glib_main_loop.hpp"

typedef struct _GtkWidget GtkWidget;

namespace velmora::test {

// The source tree's resources folder (strings, icons, pages).
inline std::filesystem::path source_resources() {
  return std::filesystem::path(VELMORA_SOURCE_DIR) / "resources";
}

// A press and release of keyval (GDK_KEY_Escape...) on the widget's toplevel.
void send_key(GtkWidget* widget, unsigned keyval);

// Pumps the loop until widget's toplevel is mapped and has drawn a frame.
bool wait_drawn(glib_main_loop& loop, GtkWidget* widget,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Until destroyed: the first GtkMessageDialog that maps gets action called
// from the main loop once it has drawn itself.
class next_dialog {
 public:
  explicit next_dialog(std::function<void(GtkWidget* dialog)> action);
  ~next_dialog();
  next_dialog(next_dialog const&) = delete;
  next_dialog& operator=(next_dialog const&) = delete;

  bool acted() const { return acted_; }

 private:
  struct callbacks;
  std::function<void(GtkWidget*)> action_;
  unsigned long hook_ = 0;
  unsigned map_signal_ = 0;
  GtkWidget* dialog_ = nullptr;
  bool acted_ = false;
};

// The visible texts of a message dialog (message, details), joined by "\n".
std::string dialog_text(GtkWidget* dialog);

}  // namespace velmora::test
