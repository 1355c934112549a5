// Without a StatusNotifier host the icon sits in an XEmbed tray (trayer);
// a click on it pops the menu up, which refreshes its rows on "show".
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/front/gtk_status_menu.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "tests/front/front_display.hpp"
#include "tests/front/front_widgets.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The tray icon's own window (GTK's XEmbed plug); with mapped, only once
// a tray has embedded and mapped it.
GtkWidget* tray_icon_window(bool mapped) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (std::string(G_OBJECT_TYPE_NAME(w)) == "GtkTrayIcon" &&
        (!mapped || gtk_widget_get_mapped(w)))
      found = w;
  }
  g_list_free(tops);
  return found;
}

GtkWidget* embedded_tray_icon() { return tray_icon_window(true); }

// How often folder is on the default icon theme's search path.
int times_searched(std::string const& folder) {
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
  int found = 0;
  for (gint i = 0; i < count; ++i) found += folder == path[i] ? 1 : 0;
  g_strfreev(path);
  return found;
}

// With no StatusNotifier host and no tray the indicator library makes its
// own XEmbed icon, which waits for a tray. Making it searches the icon theme
// for the program's icon folder: the folder is there, once, so the search
// stops at it (the library's search runs past the list's end otherwise).
TEST(TrayXEmbed, WithNoTrayAtAllTheFallbackIconIsMadeAndWaits) {
  front_display();
  glib_main_loop loop;
  temp_dir dir;
  defaults_store defaults(dir.path() / "defaults.json");
  auto const resources = std::filesystem::path(VELMORA_SOURCE_DIR) / "resources";
  front::gtk_status_menu menu({resources, "com.velmora.notray", "Velmora"}, defaults);
  menu.setup_status_menu([](int) {});
  EXPECT_EQ(times_searched((resources / "icons").string()), 1);
  ASSERT_TRUE(loop.run_until([] { return tray_icon_window(false) != nullptr; }, 60s))
      << "the library made no icon of its own";
  EXPECT_EQ(times_searched((resources / "icons").string()), 1);
}

TEST(TrayXEmbed, AClickOnTheIconInTrayerPopsUpTheMenuWithItsRows) {
  front_display();
  glib_main_loop loop;
  temp_dir dir;
  probe_process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "32", "--transparent", "false", "--SetDockType", "false"},
                       dir.path(), {});
  defaults_store defaults(dir.path() / "defaults.json");
  front::gtk_status_menu menu(
      {std::filesystem::path(VELMORA_SOURCE_DIR) / "resources", "com.velmora.xembed", "Velmora"},
      defaults);
  dock_menu rows;
  menu.set_dock_menu_source([&] { return rows; });
  menu.setup_status_menu([](int) {});
  GtkWidget* icon = nullptr;
  ASSERT_TRUE(loop.run_until([&] { return (icon = embedded_tray_icon()) != nullptr; }, 60s))
      << "the icon was never embedded in trayer: " << trayer.stderr_text();
  ASSERT_TRUE(wait_drawn(loop, icon));
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(icon), &x, &y);
  x += gtk_widget_get_allocated_width(icon) / 2;
  y += gtk_widget_get_allocated_height(icon) / 2;
  // Rows that came after set-up reach the menu when it opens: the icon opens
  // it without telling us.
  rows = {{"Seeding:", false, 0}, {"a_b_c |↑| 512 KB/s", true, 1001}};
  auto const changes = menu.menu_changes();
  probe_process click(
      {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
      dir.path(), {});
  // The click is answered while the loop turns.
  ASSERT_TRUE(loop.run_until([&] { return gtk_widget_get_mapped(menu.gtk_menu()); }, 60s))
      << "the menu did not pop up: " << click.stderr_text();
  ASSERT_TRUE(wait_drawn(loop, menu.gtk_menu()));
  auto const shot =
      save_screenshot(gtk_widget_get_window(gtk_widget_get_toplevel(menu.gtk_menu())), "tray_menu");
  EXPECT_TRUE(has_content(shot)) << shot;
  EXPECT_EQ(menu.menu_changes(), changes + 1);
  // The rows went in above Quit, shown literally.
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu.gtk_menu()));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      labels.emplace_back("-");
      continue;
    }
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    labels.emplace_back(GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "?");
  }
  g_list_free(children);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Open Velmora", "Preferences…", "Show Window Icon", "Tutorial",
                        "About Velmora", "Seeding:", "a_b_c |↑| 512 KB/s", "-", "Quit Velmora"}));
  EXPECT_EQ(click.wait_exit(30s), 0);
  gtk_menu_shell_cancel(GTK_MENU_SHELL(menu.gtk_menu()));
}

}  // namespace
}  // namespace velmora::test
