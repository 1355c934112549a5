/*
 * Shows the application's two modal dialogs and waits for their answers. Both go through run(),
 * which records the dialog in shown_ while its nested loop turns, so that close_shown(), called
 * from a job in that loop, can end it. The methods that create a dialog also destroy it, after
 * run() has returned.
 */
#include "app/front/gtk_alerts.hpp"

#include <cstdio>
#include <utility>

#include <gtk/gtk.h>

namespace velmora::front {

gtk_alerts::gtk_alerts(front_strings const& strings, std::string app_name,
                       std::shared_ptr<spdlog::logger> log)
    : strings_(strings), app_name_(std::move(app_name)), log_(std::move(log)) {}

bool gtk_alerts::show_quit_confirmation() {
  std::string const title = strings_.text("quitTitle");
  std::string const details = strings_.text("quitDetails", app_name_);
  if (gdk_display_get_default() == nullptr) {
    if (log_) log_->info("quit confirmation without a display: Quit ({})", title);
    return true;
  }
  // Titles and details are passed as arguments to "%s" because GTK reads these parameters as
  // printf formats; a percent sign in a translated text would otherwise be taken for a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), app_name_.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_ACCEPT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Escape and the window's close button answer GTK_RESPONSE_DELETE_EVENT.
  int const response = run(dialog);
  gtk_widget_destroy(dialog);
  // Anything but the Quit button counts as a refusal, including an answer forced by close_shown().
  return response == GTK_RESPONSE_ACCEPT;
}

void gtk_alerts::show_already_running_alert() {
  std::string const text = strings_.text("alreadyRunning", app_name_);
  if (gdk_display_get_default() == nullptr) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), app_name_.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  run(dialog);
  gtk_widget_destroy(dialog);
}

int gtk_alerts::run(void* dialog) {
  // The nested loop may start a second alert. shown_ then names the inner dialog, and this saved
  // pointer brings the outer one back when the inner one ends.
  void* const outer = shown_;
  shown_ = dialog;
  gint const response = gtk_dialog_run(GTK_DIALOG(dialog));
  shown_ = outer;
  return response;
}

void gtk_alerts::close_shown() {
  // This only emits the response that ends gtk_dialog_run; the dialog is destroyed by the method
  // that made it. With nested alerts just the innermost is answered.
  if (shown_ != nullptr) gtk_dialog_response(GTK_DIALOG(shown_), GTK_RESPONSE_DELETE_EVENT);
}

}  // namespace velmora::front
