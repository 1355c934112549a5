// Without a display the front keeps to what it can do: the menu is a model,
// the about window logs its version line, the quit confirmation answers
// Quit and the already-running text goes to stderr. Runs in a process of
// its own (ctest starts one per test), where GTK never opened a display.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "app/front/front_strings.hpp"
#include "app/front/gtk_about_window.hpp"
#include "app/front/gtk_alerts.hpp"
#include "app/front/gtk_status_menu.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/defaults_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

TEST(FrontWithoutDisplay, KeepsTheModelLogsAndAnswersWithoutDrawing) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "this process already opened a display";
  std::filesystem::path const resources = std::filesystem::path(VELMORA_SOURCE_DIR) / "resources";
  temp_dir dir;
  log_capture log("Shell");
  defaults_store defaults(dir.path() / "defaults.json");
  front::gtk_status_menu menu({resources, "com.velmora.headless", "Velmora"}, defaults,
                              log.logger());
  std::vector<int> codes;
  menu.set_dock_menu_source([] { return dock_menu{{"Seeding:", false, 0}}; });
  menu.setup_status_menu([&](int c) { codes.push_back(c); });
  menu.contents_changed();
  ASSERT_EQ(menu.model().size(), 2u);  // the row and its separator
  EXPECT_EQ(menu.model()[0].title, "Seeding:");
  EXPECT_EQ(menu.gtk_menu(), nullptr);
  EXPECT_GT(menu.text_width("Seeding:"), 0.0);
  // A drop the rule takes reaches the drop handler once; one it refuses, never.
  std::vector<std::vector<std::string>> drops;
  menu.set_drop_handler([&](std::vector<std::string> const& urls) { drops.push_back(urls); });
  std::string const file(front::pasteboard_file_url);
  EXPECT_TRUE(
      menu.perform_drop({front::drag_operation_link,
                         {file},
                         {{{{file, "file:///a.torrent"}}}, {{{file, "file:///b.torrent"}}}}}));
  EXPECT_FALSE(menu.perform_drop({front::drag_operation_link,
                                  {std::string(front::pasteboard_url)},
                                  {{{{std::string(front::pasteboard_url), "https://x.test/"}}}}}));
  EXPECT_EQ(drops,
            (std::vector<std::vector<std::string>>{{"file:///a.torrent", "file:///b.torrent"}}));

  browser_controller browser(nullptr, {dir.path(), false, false, {}});
  front::gtk_about_window about({resources, "https://site.test"}, browser, log.logger());
  about.show();
  EXPECT_EQ(log.count_containing(about.version_line()), 1);

  front::front_strings strings(resources, "en");
  front::gtk_alerts alerts(strings, "Velmora", log.logger());
  EXPECT_TRUE(alerts.show_quit_confirmation());
  EXPECT_EQ(log.count_containing("quit confirmation without a display: Quit"), 1);
  testing::internal::CaptureStderr();
  alerts.show_already_running_alert();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            strings.text("alreadyRunning", "Velmora") + "\n");
}

}  // namespace
}  // namespace velmora::test
