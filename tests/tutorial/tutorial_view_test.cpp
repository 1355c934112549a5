// The tutorial's pages and window on a private display, with pictures made
// by the test: a screenshot per page, continue, the dots, skip, the last
// page's title, an unreadable picture, a missing interface file, pictures
// that arrive later, and the window's close handler and frame.
#include <gtest/gtest.h>

#include "app/tutorial/controls.hpp"
#include "app/tutorial/tutorial_view.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tutorial/gtk_display.hpp"
#include "tests/tutorial/tutorial_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using namespace tutorial;

// The interface file is found through a path fixed at build time, so the source tree must be
// present when the test runs.
fs::path const view_file = fs::path(VELMORA_SOURCE_DIR) / "resources" / "ui" / "TutorialView.ui";

// A manager whose folder already holds the four pictures (the third one
// replaced by `third` when given).
struct downloaded_tutorial {
  // The files are written before the manager is built, because it checks the folder on
  // construction. The stored and the given version are both "1", so the complete set is used and
  // nothing is fetched from the address.
  explicit downloaded_tutorial(std::optional<std::string> third = std::nullopt) {
    fs::path const images = dir.path() / "Tutorial" / "vlWebTutorial";
    fs::create_directories(images);
    for (int i = 0; i < 4; ++i)
      write_text(images / (std::to_string(i + 1) + ".gif"),
                 i == 2 && third ? *third : make_gif(160, 90, 3, i));
    auto stored = std::make_shared<stored_preference>();
    stored->value = "1";
    manager = std::make_unique<tutorial_manager>(
        options_for(dir.path() / "Tutorial", "http://127.0.0.1:9/t", "1", stored, gtk_loop()));
  }
  // Declared before manager and so destroyed after it: the folder lasts as long as the manager
  // that works in it.
  temp_dir dir;
  std::unique_ptr<tutorial_manager> manager;
};

// The dots in container order, which the tests treat as page order. g_list_free releases the list
// but not the widgets, which still belong to the container, so a pointer is good only until its
// dot is removed.
std::vector<GtkWidget*> dots_of(tutorial_view const& v) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(v.stack_view()));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

std::vector<bool> dot_states(tutorial_view const& v) {
  std::vector<bool> out;
  for (GtkWidget* d : dots_of(v)) out.push_back(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d)));
  return out;
}

std::string continue_title(tutorial_view const& v) {
  return gtk_button_get_label(v.continue_button());
}

// The continue title's colour (red channel) and whether it is underlined.
std::pair<int, bool> continue_style(tutorial_view const& v) {
  GtkLabel* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(v.continue_button())));
  // Stays -1 when the label carries no colour attribute; a 16-bit channel cannot have that value.
  int red = -1;
  bool underlined = false;
  // The attributes in this list are copies, so each is destroyed in the loop and the list itself
  // is freed afterwards.
  GSList* all = pango_attr_list_get_attributes(gtk_label_get_attributes(label));
  for (GSList* l = all; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    if (a->klass->type == PANGO_ATTR_FOREGROUND)
      red = reinterpret_cast<PangoAttrColor*>(a)->color.red;
    if (a->klass->type == PANGO_ATTR_UNDERLINE &&
        reinterpret_cast<PangoAttrInt*>(a)->value != PANGO_UNDERLINE_NONE)
      underlined = true;
    pango_attribute_destroy(a);
  }
  g_slist_free(all);
  return {red, underlined};
}

// A window showing the view.
struct view_window {
  explicit view_window(std::shared_ptr<tutorial_view> v) : view(std::move(v)) {
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window, 640, 520);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
  }
  // The view's reference is dropped first, so a view with no other owner ends while the window
  // still holds its widgets.
  ~view_window() {
    view.reset();
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  // Waits until no page transition is running; false means it did not end in time. Call it after a
  // page change, before reading or capturing what is shown.
  bool settled() {
    return pump_gtk_until([&] { return !gtk_stack_get_transition_running(view->pages()); });
  }
  std::shared_ptr<tutorial_view> view;
  GtkWindow* window;
};

// A macro and not a function, because a failed ASSERT returns only from the function it stands in,
// and here that must be the test itself.
#define REQUIRE_DISPLAY()                        \
  do {                                           \
    std::string why;                             \
    ASSERT_TRUE(ensure_gtk_display(why)) << why; \
  } while (false)

TEST(TutorialView, ContinuePagesThroughAndFinishesOnTheLastPage) {
  REQUIRE_DISPLAY();
  downloaded_tutorial t;
  ASSERT_TRUE(t.manager->is_downloaded());
  view_window w(tutorial_view::create(*t.manager, view_file));
  tutorial_view& v = *w.view;
  int finished = 0;
  v.set_finish_handler([&] { ++finished; });

  // The pages are there at once, page 0 shown.
  ASSERT_EQ(v.page_count(), 4);
  ASSERT_TRUE(show_and_draw(w.window));
  // Each row holds what its page shows before the click and the finish count after it: the clicks
  // on pages 0 to 2 move on and leave the count at 0, the one on page 3 raises it to 1.
  struct step {
    int page;
    char const* title;
    std::vector<bool> dots;
    char const* button;
    int finished_after_continue;
  } const steps[] = {
      {0, "Search for torrents", {true, false, false, false}, "Continue", 0},
      {1, "Add torrents by dragging files", {false, true, false, false}, "Continue", 0},
      {2, "Watch or listen to files in the browser", {false, false, true, false}, "Continue", 0},
      {3, "Manage your torrent files", {false, false, false, true}, "Finish", 1},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.page);
    ASSERT_TRUE(w.settled());
    EXPECT_EQ(v.selected_index(), s.page);
    EXPECT_STREQ(gtk_label_get_text(v.label()), s.title);
    EXPECT_EQ(dot_states(v), s.dots);
    EXPECT_EQ(continue_title(v), s.button);
    EXPECT_EQ(continue_style(v), (std::pair<int, bool>{65535, false}));  // white, no underline
    EXPECT_NE(picture_of(gtk_stack_get_visible_child(v.pages())), nullptr);
    EXPECT_FALSE(screenshot(w.window, "tutorial-page-" + std::to_string(s.page + 1)).empty());
    gtk_button_clicked(v.continue_button());
    EXPECT_EQ(finished, s.finished_after_continue);
  }
  // Continue on the last page again: finish again, the page stays.
  gtk_button_clicked(v.continue_button());
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(v.selected_index(), 3);
}

TEST(TutorialView, DotsSelectTheirPageAndFollowThePageShown) {
  REQUIRE_DISPLAY();
  downloaded_tutorial t;
  view_window w(tutorial_view::create(*t.manager, view_file));
  tutorial_view& v = *w.view;
  ASSERT_TRUE(show_and_draw(w.window));
  // Repeating dot 2 matters: in GTK a click on an active toggle button switches it off, so the
  // view has to switch it on again. The other rows jump backwards and across pages.
  struct click {
    int dot;
    int page_after;
  } const clicks[] = {{2, 2}, {2, 2}, {0, 0}, {3, 3}, {1, 1}};
  for (auto const& c : clicks) {
    SCOPED_TRACE(c.dot);
    gtk_button_clicked(GTK_BUTTON(dots_of(v)[static_cast<std::size_t>(c.dot)]));
    ASSERT_TRUE(w.settled());
    EXPECT_EQ(v.selected_index(), c.page_after);
    std::vector<bool> expected(4, false);
    expected[static_cast<std::size_t>(c.page_after)] = true;
    EXPECT_EQ(dot_states(v), expected);
  }
  // A sender that is no dot does nothing.
  v.page_clicked(GTK_WIDGET(v.skip_button()));
  EXPECT_EQ(v.selected_index(), 1);
}

TEST(TutorialView, TheLastTitleSkipAndAFifthDot) {
  REQUIRE_DISPLAY();
  downloaded_tutorial t;
  view_window w(tutorial_view::create(*t.manager, view_file));
  tutorial_view& v = *w.view;
  int finished = 0, skipped = 0;
  v.set_finish_handler([&] { ++finished; });

  // Skip without a handler does nothing; with one it reports, page kept.
  gtk_button_clicked(v.skip_button());
  v.set_skip_handler([&] { ++skipped; });
  gtk_button_clicked(v.skip_button());
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(v.selected_index(), 0);
  v.set_skip_button_hidden(true);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(v.skip_button())));
  EXPECT_TRUE(v.is_skip_button_hidden());

  // Five dots and four pictures: the fourth page says "Continue", yet
  // continue there finishes.
  v.set_last_screen_button_title("Done");
  // The title goes by the dots, finishing by the pictures. Index 3 is not the last of five dots,
  // so the title stays "Continue", but it is the last of four pictures, so the click finishes.
  GtkWidget* fifth = gtk_widget_new(round_button_get_type(), nullptr);
  gtk_container_add(GTK_CONTAINER(v.stack_view()), fifth);
  for (int i = 0; i < 3; ++i) {
    gtk_button_clicked(v.continue_button());
    ASSERT_TRUE(w.settled());
  }
  EXPECT_EQ(v.selected_index(), 3);
  EXPECT_EQ(continue_title(v), "Continue");
  gtk_button_clicked(v.continue_button());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(v.selected_index(), 3);

  // Back to four dots: the last page takes the owner's title.
  gtk_widget_destroy(fifth);
  // Leaving page 3 and coming back has the title worked out anew, now with four dots.
  v.select_page(0);
  ASSERT_TRUE(w.settled());
  v.select_page(3);
  ASSERT_TRUE(w.settled());
  EXPECT_EQ(continue_title(v), "Done");
}

TEST(TutorialView, AnUnreadablePictureDrawsEmptyAndAMissingFileLeavesTheViewEmpty) {
  REQUIRE_DISPLAY();
  downloaded_tutorial t("<html><body>404 Not Found</body></html>");
  ASSERT_TRUE(t.manager->is_downloaded());  // an error page counts
  {
    view_window w(tutorial_view::create(*t.manager, view_file));
    tutorial_view& v = *w.view;
    ASSERT_EQ(v.page_count(), 4);
    v.select_page(2);
    ASSERT_TRUE(w.settled());
    EXPECT_EQ(picture_of(gtk_stack_get_visible_child(v.pages())), nullptr);
    // The identifier is the zero-based position as text. A path outside the list also gets a
    // number, "0", so that answer alone does not prove a match.
    EXPECT_EQ(v.identifier_for((*v.image_files())[2]), "2");
    EXPECT_EQ(v.identifier_for("/elsewhere.gif"), "0");
    // Drawn several times without trouble.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(show_and_draw(w.window));
    EXPECT_FALSE(screenshot(w.window, "tutorial-page-error").empty());
  }
  {
    // Without the interface file create() still returns a view with a widget, but its label and
    // pages are null, so the test calls continue_clicked() directly instead of pressing a button.
    auto v = tutorial_view::create(*t.manager, t.dir.path() / "missing.ui");
    EXPECT_EQ(v->label(), nullptr);
    EXPECT_EQ(v->pages(), nullptr);
    GList* children = gtk_container_get_children(GTK_CONTAINER(v->widget()));
    // GLib represents an empty list as null, which g_list_free also accepts.
    EXPECT_EQ(children, nullptr);
    g_list_free(children);
    int finished = 0;
    v->set_finish_handler([&] { ++finished; });
    v->continue_clicked();  // no pages: finishes at once
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(v->image_files().has_value());
  }
}

TEST(TutorialView, PicturesThatArriveLaterFillTheViewUnlessItIsGone) {
  REQUIRE_DISPLAY();
  temp_dir dir;
  tutorial_site site;
  // The last picture waits until both views are there.
  reply_gate gate;
  // With one of the four replies held the set cannot finish, so both views are created before
  // there are pictures to show.
  gate.hold(site.server, "/t/4.gif", site.gif[3]);
  auto stored = std::make_shared<stored_preference>();
  tutorial_manager manager(
      options_for(dir.path() / "Tutorial", site.base(), "1", stored, gtk_loop()));
  ASSERT_TRUE(manager.transferring());
  auto gone = tutorial_view::create(manager, view_file);
  view_window w(tutorial_view::create(manager, view_file));
  EXPECT_EQ(w.view->page_count(), 0);
  // Dropped before the gate opens, so the set completes when this view no longer exists; the
  // completion must then leave it alone and still fill the other view.
  gone.reset();
  gate.release();
  ASSERT_TRUE(pump_gtk_until([&] { return w.view->page_count() == 4; }, 60s));
  EXPECT_TRUE(manager.is_downloaded());
  EXPECT_EQ(w.view->selected_index(), 0);
  EXPECT_STREQ(gtk_label_get_text(w.view->label()), "Search for torrents");
}

TEST(TutorialView, TheWindowRoutesFinishSkipAndCloseToOneHandlerAndInsetsAtEachShow) {
  REQUIRE_DISPLAY();
  downloaded_tutorial t;
  auto controller = tutorial_window_controller::create();
  int closes = 0;
  controller->set_close_handler([&] { ++closes; });
  controller->set_tutorial_view(tutorial_view::create(*t.manager, view_file));
  GtkWindow* window = controller->window();
  gtk_window_move(window, 100, 100);
  gtk_window_set_default_size(window, 1000, 900);
  // This first showing does not go through show_window(), so the frame keeps its starting position
  // and size.
  ASSERT_TRUE(show_and_draw(window));

  // Each show_window() takes 50 pixels off the left and right and 100 off the top and bottom of
  // the current frame. From 100,100 at 1000 by 900 the first gives 150,200 at 900 by 700 and the
  // second 200,300 at 800 by 500, so the insets add up.
  struct show_row {
    int x, y, width, height;
  } const shows[] = {{150, 200, 900, 700}, {200, 300, 800, 500}};
  // Each show waits for the last frame to be in place (the window system
  // applies a frame a little after it is asked for).
  for (auto const& s : shows) {
    controller->show_window();
    // Kept outside the predicate so that a timeout can report the last frame seen; -1 means none
    // was read.
    int x = -1, y = -1, width = -1, height = -1;
    ASSERT_TRUE(pump_gtk_until([&] {
      // A widget has no GDK window before it is realised, so the frame is read only once that
      // exists and the window is mapped.
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
      if (!gw || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
      gdk_window_get_origin(gw, &x, &y);
      width = gdk_window_get_width(gw);
      height = gdk_window_get_height(gw);
      return x == s.x && y == s.y && width == s.width && height == s.height;
    })) << "at "
        << x << "," << y << " size " << width << "x" << height << ", awaited " << s.x << "," << s.y
        << " size " << s.width << "x" << s.height;
  }
  EXPECT_FALSE(screenshot(window, "tutorial-window").empty());

  // Skip and finish only report and leave the window up, so hiding it then is up to the handler; a
  // close request reports and hides the window as well.
  struct action_row {
    char const* name;
    std::function<void()> act;
    bool visible_after;
  } const actions[] = {
      {"skip", [&] { gtk_button_clicked(controller->view()->skip_button()); }, true},
      {"finish",
       [&] {
         controller->view()->select_page(3);
         controller->view()->continue_clicked();
       },
       true},
      {"close", [&] { gtk_window_close(window); }, false},
  };
  for (auto const& a : actions) {
    SCOPED_TRACE(a.name);
    // The count runs on through the rows, so each row compares with its own start and expects
    // exactly one more.
    int const before = closes;
    a.act();
    EXPECT_TRUE(pump_gtk_until([&] { return closes > before; })) << "awaited the close handler";
    EXPECT_EQ(closes, before + 1);
    EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(window)), a.visible_after);
  }
  // Closed windows can be shown again.
  controller->show_window();
  // Closing hides the window without destroying it, so the pointer taken at the start still serves
  // here.
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

}  // namespace
}  // namespace velmora::test
