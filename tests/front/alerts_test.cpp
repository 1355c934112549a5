// The quit confirmation and the already-running alert on a real display:
// their texts with the display name put in, the answer each key gives, and
// the main queue's jobs still running while they are shown.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/front/front_strings.hpp"
#include "app/front/gtk_alerts.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "tests/front/front_display.hpp"
#include "tests/front/front_widgets.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

TEST(Alerts, QuitConfirmationAnswersByKeyAndShowsTheNameWhileTheQueueRuns) {
  front_display();
  temp_dir dir;
  struct quit_case {
    char const* name;
    char const* details;  // the table's "quitDetails"
    unsigned key;
    bool quits;
    char const* shown;
  };
  // The cases cover both answers, and a details text with no placeholder, which must come through
  // as it is.
  std::vector<quit_case> const cases{
      {"escape_cancels", "%APPNAME stops seeding.", GDK_KEY_Escape, false,
       "Quit now?\nVelmora Test stops seeding."},
      {"return_quits", "%APPNAME stops seeding.", GDK_KEY_Return, true,
       "Quit now?\nVelmora Test stops seeding."},
      {"text_without_name_unchanged", "Nothing to replace.", GDK_KEY_Return, true,
       "Quit now?\nNothing to replace."},
  };
  glib_main_loop loop;
  for (auto const& c : cases) {
    // The table is rewritten before the strings object for this case is built. The details go into
    // the JSON unescaped, so they must hold no quotes or backslashes.
    write_text(dir.path() / "strings/en.json",
               std::string(R"({"quitTitle": "Quit now?", "quitDetails": ")") + c.details + "\"}");
    front::front_strings strings(dir.path(), "en");
    front::gtk_alerts alerts(strings, "Velmora Test");
    // A job posted to the main queue runs while the dialog waits.
    bool job_ran_while_shown = false;
    std::string shown;
    std::filesystem::path shot;
    // The hook has to exist before the confirmation is shown, because that call returns only with
    // the answer the hook brings about.
    next_dialog answer([&](GtkWidget* dialog) {
      shown = dialog_text(dialog);
      shot = save_screenshot(gtk_widget_get_window(dialog), std::string("quit_") + c.name);
      // The key is sent from inside the posted job, so the dialog gets its answer only if the
      // queue runs while it is up. The dialog pointer is captured by value because this callback
      // has returned by the time the job runs; the other captures live in the loop body, which is
      // still waiting.
      loop.post([&, dialog] {
        // Read before the key goes out, since the key may take the dialog down.
        job_ran_while_shown = gtk_widget_get_mapped(dialog);
        send_key(dialog, c.key);
      });
    });
    EXPECT_EQ(alerts.show_quit_confirmation(), c.quits) << c.name;
    EXPECT_TRUE(answer.acted()) << c.name;
    EXPECT_TRUE(job_ran_while_shown) << c.name;
    EXPECT_EQ(shown, c.shown) << c.name;
    EXPECT_TRUE(has_content(shot)) << c.name << " " << shot;
  }
}

TEST(Alerts, QuitConfirmationClosedByTheWindowIsCancelAndButtonsAreQuitThenCancel) {
  front_display();
  temp_dir dir;
  front::front_strings strings(dir.path(), "en");  // no table: keys shown
  front::gtk_alerts alerts(strings, "Velmora");
  std::vector<std::string> buttons;
  std::string shown;
  next_dialog answer([&](GtkWidget* dialog) {
    // The button box is reached through the Cancel button's parent, so its children are the
    // dialog's buttons in their packed order.
    GtkWidget* area = gtk_widget_get_parent(
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = children; l != nullptr; l = l->next) {
      if (GTK_IS_BUTTON(l->data)) buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(l->data)));
    }
    // Frees only the list; the buttons still belong to their container.
    g_list_free(children);
    shown = dialog_text(dialog);
    gtk_window_close(GTK_WINDOW(dialog));
  });
  EXPECT_FALSE(alerts.show_quit_confirmation());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  // A key missing from the table is shown as itself, while the button labels above are still real
  // words.
  EXPECT_EQ(shown, "quitTitle\nquitDetails");
}

TEST(Alerts, AlreadyRunningShowsTheNameAndEndsWithItsOneButton) {
  front_display();
  glib_main_loop loop;
  // Uses the table from the source tree, so the checks below look only for the name and for a
  // leftover placeholder, and the wording can change freely.
  front::front_strings strings(std::filesystem::path(VELMORA_SOURCE_DIR) / "resources", "en");
  front::gtk_alerts alerts(strings, "Velmora Test");
  std::string shown;
  std::filesystem::path shot;
  next_dialog answer([&](GtkWidget* dialog) {
    shown = dialog_text(dialog);
    shot = save_screenshot(gtk_widget_get_window(dialog), "already_running");
    // Return presses the only button, which lets the blocking alert call come back.
    send_key(dialog, GDK_KEY_Return);
  });
  alerts.show_already_running_alert();
  EXPECT_TRUE(answer.acted());
  EXPECT_NE(shown.find("Velmora Test"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("%APPNAME"), std::string::npos) << shown;
  EXPECT_TRUE(has_content(shot)) << shot;
}

}  // namespace
}  // namespace velmora::test
