#pragma once
// The two alerts of the application: the quit confirmation (buttons "Quit",
// then "Cancel"; Return answers Quit, Escape or closing the window Cancel)
// and the already-running notice. Each is a modal GtkMessageDialog run in a
// nested loop of the default main context, so the main queue's jobs, timers
// and D-Bus replies keep running while it is shown. Texts come from the
// shell's strings ("quitTitle", "quitDetails", "alreadyRunning") with
// "%APPNAME" replaced by the display name.
//
// Main thread only. Without a display: the already-running text goes to
// stderr, and the quit confirmation (unreachable there: signals quit without
// a prompt) answers Quit and logs it.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app/front/front_strings.hpp"
#include "app/shell/desktop_front.hpp"

namespace velmora::front {

class gtk_alerts final : public app_alerts {
 public:
  // strings must outlive this object.
  gtk_alerts(front_strings const& strings, std::string app_name,
             std::shared_ptr<spdlog::logger> log = nullptr);

  bool show_quit_confirmation() override;
  void show_already_running_alert() override;

  // Closes the alert that is shown, if any, as Escape would (the session is
  // ending without the user: a signal, or the display went away).
  void close_shown();

 private:
  // Runs dialog to its answer; close_shown() can end it meanwhile.
  int run(void* dialog);

  front_strings const& strings_;
  std::string app_name_;
  std::shared_ptr<spdlog::logger> log_;
  void* shown_ = nullptr;  // the GtkDialog being run
};

}  // namespace velmora::front
