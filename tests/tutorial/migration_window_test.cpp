// The migration window on a private display: the welcome page's choice,
// the road through the tutorial page or straight to the finish page, the
// finish button, the "here" link's look, and a screenshot of every page.
#include <gtest/gtest.h>

#include <cmath>

#include "app/tutorial/controls.hpp"
#include "app/tutorial/migration_window.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tutorial/gtk_display.hpp"
#include "tests/tutorial/tutorial_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using namespace tutorial;

fs::path const ui_folder = fs::path(VELMORA_SOURCE_DIR) / "resources" / "ui";

#define REQUIRE_DISPLAY()                        \
  do {                                           \
    std::string why;                             \
    ASSERT_TRUE(ensure_gtk_display(why)) << why; \
  } while (false)

// A manager with the pictures on disk, or with none and no address to
// fetch them from.
std::unique_ptr<tutorial_manager> manager_in(temp_dir const& dir, bool downloaded) {
  fs::path const images = dir.path() / "Tutorial" / "vlWebTutorial";
  // Four pictures, 1.gif to 4.gif, each made with a different last argument. They are what the
  // tutorial's page count of 4 further down rests on.
  if (downloaded)
    for (int i = 0; i < 4; ++i)
      write_text(images / (std::to_string(i + 1) + ".gif"), make_gif(160, 90, 2, i));
  auto stored = std::make_shared<stored_preference>();
  return std::make_unique<tutorial_manager>(
      options_for(dir.path() / "Tutorial",
                  downloaded ? std::optional<std::string>("http://127.0.0.1:9/t") : std::nullopt,
                  "1", stored, gtk_loop()));
}

// Waits until the window on screen has the size of page.
bool sized_to(GtkWindow* window, GtkWidget* page) {
  int w = 0, h = 0;
  page_size(page, w, h);
  return pump_gtk_until([&] {
    // Before the window is realised it has no GdkWindow, which counts as not yet sized. The size
    // is read from the GdkWindow because that is what the X server shows, while the widget's size
    // is only what was asked for.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    return gw && gdk_window_get_width(gw) == w && gdk_window_get_height(gw) == h;
  });
}

// A controller on a temporary folder, with its links recorded in opened and its cross-fade driven
// by hand, so that no test opens a browser or waits for real time.
struct migration_fixture {
  explicit migration_fixture(bool downloaded, bool kv_web = false, std::string site = "")
      : manager(manager_in(dir, downloaded)) {
    migration_options o;
    o.file = ui_folder / "Migration.ui";
    o.tutorial_file = ui_folder / "TutorialView.ui";
    // The callback keeps a pointer to this fixture, so the fixture has to stay where it was built
    // for as long as the controller lives.
    o.open_url = [this](std::string const& url) { opened.push_back(url); };
    o.kv_web = kv_web;
    // An empty site leaves the addresses that migration_options brings along, which the link test
    // relies on.
    if (!site.empty()) o.product_site = o.maker_site = site;
    o.clock = clock;
    controller = migration_window_controller::create(*manager, std::move(o));
  }
  // Lets the cross-fade run to its end.
  void settle() { clock->advance(300ms); }

  // The order of the members matters. The manager's initialiser writes into dir, so dir comes
  // first; destruction runs backwards, so the controller goes before the manager it was created
  // with, and the folder goes last.
  temp_dir dir;
  std::unique_ptr<tutorial_manager> manager;
  std::shared_ptr<manual_clock> clock = std::make_shared<manual_clock>();
  std::vector<std::string> opened;
  std::shared_ptr<migration_window_controller> controller;
};

// Whether the tutorial page appears depends on the pictures alone: the rows show that neither the
// check box nor a missing callback changes the next screen.
TEST(MigrationWindow, TheWelcomePageReportsTheCheckBoxThenMovesOn) {
  REQUIRE_DISPLAY();
  struct row {
    char const* name;
    std::optional<bool> checked;  // none: no callback set
    bool downloaded;
    migrae_screen next;
  } const rows[] = {
      {"checked, tutorial there", true, true, migrae_screen::tuorial},
      {"unchecked, tutorial there", false, true, migrae_screen::tuorial},
      {"no callback, no tutorial", std::nullopt, false, migrae_screen::finish},
      {"checked, no tutorial", true, false, migrae_screen::finish},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    migration_fixture f(r.downloaded);
    auto& c = *f.controller;
    std::vector<std::pair<bool, migrae_screen>> calls;  // the choice, and the screen when it came
    if (r.checked) {
      gtk_toggle_button_set_active(f.controller->welcome().check_box(), *r.checked);
      c.set_migrate_from_oskel_callback(
          [&](bool migrate) { calls.emplace_back(migrate, c.screen()); });
    }
    EXPECT_EQ(c.screen(), migrae_screen::welcome);
    gtk_button_clicked(c.welcome().continue_button());
    if (r.checked) {
      // Has to be an ASSERT, because calls[0] is read next. Exactly one entry also rules out a
      // second report for the same click.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, *r.checked);
      EXPECT_EQ(calls[0].second, migrae_screen::welcome);  // before the page changed
    }
    EXPECT_EQ(c.screen(), r.next);
    // screen() changes with the click, but current_page() follows only when the cross-fade has
    // ended, so the fade is run out between the two checks.
    f.settle();
    GtkWidget* expected =
        r.next == migrae_screen::tuorial ? c.tutorial_page() : c.finish().widget();
    EXPECT_EQ(c.current_page(), expected);
  }
}

// Walks the whole road in one window, from welcome through the tutorial to finish, and compares
// the real window size with each page's size on the way.
TEST(MigrationWindow, EveryPageOnScreenAndTheFinishButtonEndsTheWindowEachTime) {
  REQUIRE_DISPLAY();
  migration_fixture f(true);
  auto& c = *f.controller;
  int finished = 0;
  c.set_migration_finish_handler([&] {
    ++finished;
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(c.window())));  // ordered out first
  });
  c.show();
  EXPECT_TRUE(sized_to(c.window(), c.welcome().widget()));
  EXPECT_FALSE(screenshot(c.window(), "migration-welcome").empty());

  gtk_button_clicked(c.welcome().continue_button());
  // The tutorial page's frame is 100 narrower and 200 lower than designed.
  int w = 0, h = 0;
  // Read before the fade is run out: the page already has its size request, which is the size the
  // window is heading for.
  gtk_widget_get_size_request(c.tutorial_page(), &w, &h);
  EXPECT_EQ(w, 520);
  EXPECT_EQ(h, 440);
  f.settle();
  // Stops the test here if pages are missing, before the skip button is used.
  ASSERT_EQ(c.tutorial()->page_count(), 4);
  EXPECT_TRUE(sized_to(c.window(), c.tutorial_page()));
  EXPECT_FALSE(screenshot(c.window(), "migration-tutorial").empty());

  // Skip in the tutorial leads to the finish page.
  gtk_button_clicked(c.tutorial()->skip_button());
  EXPECT_EQ(c.screen(), migrae_screen::finish);
  f.settle();
  EXPECT_EQ(c.current_page(), c.finish().widget());
  EXPECT_TRUE(sized_to(c.window(), c.finish().widget()));
  EXPECT_FALSE(screenshot(c.window(), "migration-finish").empty());

  gtk_button_clicked(c.finish().finish_button());
  EXPECT_EQ(finished, 1);
  // The window is hidden by now, but its button still works. A second click calls the handler
  // again and leaves the screen on finish.
  gtk_button_clicked(c.finish().finish_button());
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(c.screen(), migrae_screen::finish);
}

// Covers the link's target first, then the label attributes that make it look like a link.
TEST(MigrationWindow, TheFinishPageLinkLooksAndOpensAsBuilt) {
  REQUIRE_DISPLAY();
  struct row {
    bool kv_web;
    std::string site;
    std::vector<std::string> opened;
  } const rows[] = {
      {false, "", {"https://www.velmora.net/#oskel-mac"}},
      {true, "", {"https://www.kelvasse.com/#oskel-mac"}},
      {false, "not a site", {}},
  };
  for (auto const& r : rows) {
    migration_fixture f(false, r.kv_web, r.site);
    // Called directly, so no page has to be shown for it. Text that is not an address opens
    // nothing and leaves the list empty.
    f.controller->finish().navigate_to_oskel();
    EXPECT_EQ(f.opened, r.opened);
  }

  // Without pictures the continue button leads straight to the finish page, where the label
  // checked further down is.
  migration_fixture f(false);
  // The check box's title takes the second label's colour.
  auto& welcome = f.controller->welcome();
  GtkLabel* chk_title = GTK_LABEL(gtk_bin_get_child(GTK_BIN(welcome.check_box())));
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(welcome.second_label()));
  GdkRGBA second{};
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &second);
  // Starts outside the range of a channel, so a title without any colour fails the comparison
  // instead of passing for black.
  int red = -1;
  GSList* chk = pango_attr_list_get_attributes(gtk_label_get_attributes(chk_title));
  for (GSList* l = chk; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    if (a->klass->type == PANGO_ATTR_FOREGROUND)
      red = reinterpret_cast<PangoAttrColor*>(a)->color.red;
    pango_attribute_destroy(a);
  }
  g_slist_free(chk);
  // The style gives channels as 0..1 and Pango stores them as 0..65535, so the style's value is
  // scaled and rounded the same way before comparing.
  EXPECT_EQ(red, static_cast<int>(std::lround(second.red * 65535)));

  gtk_button_clicked(f.controller->welcome().continue_button());
  f.settle();
  GtkLabel* first = f.controller->finish().first_label();
  ASSERT_NE(first, nullptr);
  std::string const text = gtk_label_get_text(first);
  auto const here = static_cast<guint>(text.find("here"));
  ASSERT_NE(text.find("here"), std::string::npos);
  // "here" alone is coloured and underlined; every line is 28 points high.
  bool here_colored = false, here_underlined = false, other_underlined = false, line_height = false;
  GSList* all = pango_attr_list_get_attributes(gtk_label_get_attributes(first));
  for (GSList* l = all; l; l = l->next) {
    auto* a = static_cast<PangoAttribute*>(l->data);
    // Pango's end index is the first byte after the range, so the four letters end at here + 4. An
    // attribute that reaches further does not count as being on "here".
    bool const on_here = a->start_index == here && a->end_index == here + 4;
    if (a->klass->type == PANGO_ATTR_FOREGROUND && on_here) {
      auto const& c = reinterpret_cast<PangoAttrColor*>(a)->color;
      // Multiplying by 257 widens 8 bits to 16 exactly: 255 becomes 65535, and 129 becomes 33153.
      here_colored = c.red == 129 * 257 && c.green == 192 * 257 && c.blue == 253 * 257;
    }
    if (a->klass->type == PANGO_ATTR_UNDERLINE)
      (on_here ? here_underlined : other_underlined) = true;
    if (a->klass->type == PANGO_ATTR_ABSOLUTE_LINE_HEIGHT)
      line_height = reinterpret_cast<PangoAttrInt*>(a)->value == 28 * PANGO_SCALE;
    pango_attribute_destroy(a);
  }
  g_slist_free(all);
  EXPECT_TRUE(here_colored);
  EXPECT_TRUE(here_underlined);
  EXPECT_FALSE(other_underlined);
  EXPECT_TRUE(line_height);
}

// The view outlives its controller here, as it would if something else still held it, and its
// buttons must then lead nowhere.
TEST(MigrationWindow, PagesOfAControllerThatIsGoneDoNothing) {
  REQUIRE_DISPLAY();
  migration_fixture f(true);
  int finished = 0;
  f.controller->set_migration_finish_handler([&] { ++finished; });
  gtk_button_clicked(f.controller->welcome().continue_button());
  f.settle();
  // A strong reference of the test's own keeps the view alive past the reset on the next line.
  std::shared_ptr<tutorial_view> view = f.controller->tutorial();
  f.controller.reset();
  view->skip_clicked();
  view->continue_clicked();
  // Moves the clock past the length of a fade, so that a transition started by the two clicks
  // would run to its end and have its chance to call the handler.
  f.clock->advance(300ms);
  EXPECT_EQ(finished, 0);
}

}  // namespace
}  // namespace velmora::test
