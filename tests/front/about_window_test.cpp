// The about window: its version line from the build's constants, links that
// reach the browser opener, and closing that hides it until shown again.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/front/gtk_about_window.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/bundle_info.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "core/base/version.hpp"
#include "tests/front/front_display.hpp"
#include "tests/front/front_widgets.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop's opener: each command is stored and reported as started, so no real
// browser runs. Members are built in order, so pages must come before browser, which takes its
// path. The opener holds this object's address, so the object must stay where it was built.
struct recording_browser {
  temp_dir pages;
  std::vector<std::vector<std::string>> opened;
  browser_controller browser{
      nullptr, browser_controller::options{pages.path(), true, false,
                                           [this](std::vector<std::string> const& argv) {
                                             opened.push_back(argv);
                                             return true;
                                           }}};
};

TEST(AboutWindow, VersionLineComesFromTheBuildAndAMissingBuildLeavesTheDot) {
  front_display();
  recording_browser rec;
  struct version_case {
    std::optional<std::string> build;  // override of the bundle version; nothing: the build's
    std::string expected;
  };
  // With text "1.2", say, an empty override must give "Version 1.2." and "77" must give "Version
  // 1.2.77". The first case sets no override and expects the full constant.
  std::vector<version_case> const cases{
      {std::nullopt, "Version " + std::string(version::full)},
      {std::string(), "Version " + std::string(version::text) + "."},
      {std::string("77"), "Version " + std::string(version::text) + ".77"},
  };
  for (auto const& c : cases) {
    // The override has to be in place before the window is built. It is cleared before the checks,
    // so they also require the window to keep the text it was built with, and the next case starts
    // clean.
    if (c.build) bundle_info::set_override("CFBundleVersion", c.build);
    front::gtk_about_window about({source_resources(), "https://site.test"}, rec.browser);
    bundle_info::clear_overrides();
    EXPECT_EQ(about.version_line(), c.expected);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(about.label("lblVersion"))), c.expected.c_str());
  }
}

TEST(AboutWindow, LinksReachTheOpenerAndClosingHidesUntilShownAgain) {
  front_display();
  glib_main_loop loop;
  recording_browser rec;
  front::gtk_about_window about({source_resources(), "https://site.test"}, rec.browser);
  struct link_case {
    char const* label;
    char const* url;
    char const* text;
  };
  for (auto const& c : std::vector<link_case>{
           {"lblPrivacy", "https://site.test/legal/privacy", "Privacy Policy"},
           {"lblTerms", "https://site.test/legal/terms-of-use", "Terms of Use"}}) {
    GtkLabel* label = GTK_LABEL(about.label(c.label));
    ASSERT_NE(label, nullptr) << c.label;
    EXPECT_STREQ(gtk_label_get_text(label), c.text);
    EXPECT_TRUE(gtk_label_get_selectable(label));
    // The text getter drops markup, so the link target is looked for in the raw label, with its
    // quotes, to match the whole address.
    EXPECT_NE(std::string(gtk_label_get_label(label)).find(std::string("href=\"") + c.url + "\""),
              std::string::npos)
        << gtk_label_get_label(label);
    // Emitting the signal stands for a click. A true answer means a handler took the link, so GTK
    // does not go on to open it itself.
    gboolean handled = FALSE;
    g_signal_emit_by_name(label, "activate-link", c.url, &handled);
    EXPECT_TRUE(handled);
    ASSERT_FALSE(rec.opened.empty());
    // The record is not cleared between links, so the last entry is the one that belongs to this
    // case.
    EXPECT_EQ(rec.opened.back(), (std::vector<std::string>{"xdg-open", c.url}));
  }

  about.show();
  // The window must be drawn before the screenshot, since its GDK window exists only once the
  // widget is realized.
  ASSERT_TRUE(wait_drawn(loop, about.window()));
  auto const shot = save_screenshot(gtk_widget_get_window(about.window()), "about");
  EXPECT_TRUE(has_content(shot)) << shot;
  // The close button: hidden, not destroyed.
  gtk_window_close(GTK_WINDOW(about.window()));
  // GTK delivers the close request from the main loop, so the window is still visible right after
  // the call and the loop has to turn.
  ASSERT_TRUE(loop.run_until([&] { return !gtk_widget_get_visible(about.window()); }, 30s));
  about.show();
  ASSERT_TRUE(wait_drawn(loop, about.window()));
  EXPECT_TRUE(gtk_widget_get_visible(about.window()));
  // The label is looked up again after reopening, which shows that the contents outlived the
  // close.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(about.label("lblVersion"))),
               about.version_line().c_str());
}

TEST(AboutWindow, AMissingInterfaceFileGivesAnEmptyWindowThatStillShows) {
  front_display();
  glib_main_loop loop;
  recording_browser rec;
  temp_dir empty;
  // The empty directory holds no interface file. The label lookup must then give null instead of
  // failing, and the window must still draw.
  front::gtk_about_window about({empty.path(), "https://site.test"}, rec.browser);
  EXPECT_EQ(about.label("lblVersion"), nullptr);
  about.show();
  EXPECT_TRUE(wait_drawn(loop, about.window()));
}

}  // namespace
}  // namespace velmora::test
