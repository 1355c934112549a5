// The tray menu as a StatusNotifier host sees it over D-Bus (a fake watcher
// of ours on a private bus): the rows and states after each opening, the
// commands reaching their codes, and no layout change while nothing changes.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/front/front_strings.hpp"
#include "app/front/gtk_about_window.hpp"
#include "app/front/gtk_alerts.hpp"
#include "app/front/gtk_status_menu.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "tests/front/fake_tray_host.hpp"
#include "tests/front/front_display.hpp"
#include "tests/front/front_widgets.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// What a dbusmenu host shows for a label: "__" is one "_", another "_"
// marks the access key and is not shown.
std::string shown(std::string const& label) {
  // Walks the label once. "a__b_c" becomes "a_bc": the pair gives one "_", and the single one
  // before "c" is dropped.
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // The length check comes before the look at the next character, so a lone "_" at the very end
    // is dropped without reading past the label.
    if (label[i] != '_') {
      out.push_back(label[i]);
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out.push_back('_');
      // Steps over the second half of the pair. Without it that "_" would be judged again, and
      // "a___b" would give two underscores instead of one.
      ++i;
    }
  }
  return out;
}

// "-" for a separator, else the shown label with "(off)" when disabled and
// "[x]"/"[ ]" for a check item.
std::vector<std::string> words(dbus_menu_layout const& layout) {
  std::vector<std::string> out;
  for (auto const& item : layout.items) {
    // Hidden items are left out, so the lists compared in the tests hold only what a user would
    // see.
    if (!item.visible) continue;
    if (item.type == "separator") {
      out.push_back("-");
      continue;
    }
    std::string w = shown(item.label) + (item.enabled ? "" : "(off)");
    // Just state 1 counts as checked; any other value a check item reports reads as "[ ]".
    if (item.toggle_type == "checkmark") w += item.toggle_state == 1 ? "[x]" : "[ ]";
    out.push_back(w);
  }
  return out;
}

// Looks a row up by its shown text, so callers pass "a_b_c" and not the escaped form. The first
// match wins, and hidden or disabled items are matched too.
std::optional<std::int32_t> id_of(dbus_menu_layout const& layout, std::string const& label) {
  for (auto const& item : layout.items) {
    if (shown(item.label) == label) return item.id;
  }
  return std::nullopt;
}

// Members are built in the order written and destroyed in reverse. The menu stands last because it
// takes defaults, and because the tests give it callbacks that refer to rows, tutorial_ready and
// codes: it is gone before any of them.
class TrayOverDBus : public ::testing::Test {
 protected:
  dbus_menu_layout layout() {
    auto answer = call_pumping(loop, [&] { return host.layout(); });
    // Both the outer and the inner result must hold a value. Throwing ends the test here, so a
    // missing answer can't pass for an empty menu.
    if (!answer || !*answer) throw std::runtime_error("no GetLayout answer");
    return **answer;
  }
  bool click(std::string const& label) {
    // The layout is fetched anew for each click, so the id comes from the menu as it stands now
    // and not from an earlier set of rows.
    auto const id = id_of(layout(), label);
    if (!id) return false;
    auto answer = call_pumping(loop, [&] { return host.click(*id); });
    // True means that the host's call went through. It doesn't show that the command's code has
    // arrived, so callers wait for that separately.
    return answer && *answer;
  }

  std::string const display = front_display();  // before any window is made
  glib_main_loop loop;
  temp_dir dir;
  fake_tray_host host;
  defaults_store defaults{dir.path() / "defaults.json"};
  dock_menu rows;
  bool tutorial_ready = false;
  std::vector<int> codes;
  front::gtk_status_menu menu{{source_resources(), "com.velmora.test", "Velmora"}, defaults};
};

TEST_F(TrayOverDBus, EachOpeningShowsTheRowsOnceAboveQuitWithStatesFromThePreferences) {
  ASSERT_TRUE(host.owned());
  // The callback copies rows each time it is called, so a test changes the menu by assigning rows
  // and then calling contents_changed().
  menu.set_dock_menu_source([&] { return rows; });
  menu.set_tutorial_enable_handler([&] { return tutorial_ready; });
  menu.setup_status_menu([&](int code) { codes.push_back(code); });
  ASSERT_TRUE(loop.run_until([&] { return !host.registered().empty(); }, 30s))
      << "the indicator never registered with the watcher";

  std::vector<std::string> const top{"Open Velmora", "Preferences…"};
  // Builds the full expected list around the torrent rows. expect("[x]", false, {}) gives "Open
  // Velmora", "Preferences…", "Show Window Icon[x]", "Tutorial(off)", "About Velmora", "-", "Quit
  // Velmora".
  auto expect = [&](std::string check, bool tutorial, std::vector<std::string> middle) {
    std::vector<std::string> out = top;
    out.push_back("Show Window Icon" + check);
    out.push_back(std::string("Tutorial") + (tutorial ? "" : "(off)"));
    out.push_back("About Velmora");
    for (auto& m : middle) out.push_back(m);
    out.push_back("-");
    out.push_back("Quit Velmora");
    return out;
  };
  struct opening {
    char const* name;
    dock_menu rows;
    bool background;
    bool tutorial;
    std::vector<std::string> expected;
  };
  // The order matters, as all openings run on the same menu: rows appear, are repeated, shrink and
  // vanish, so leftovers or duplicates from one opening show up in the next. Torrent rows are
  // expected "(off)" whether their second field is true or false.
  std::vector<opening> const openings{
      {"no torrents: one separator", {}, false, false, expect("[x]", false, {})},
      {"rows with '_' and markup shown literally; check off in the background; tutorial served",
       {{"Downloading:", false, 0},
        {"a_b_c |↓| 2 KB/s", true, 1001},
        {"<b>x</b> |↓| queued", true, 1002}},
       true,
       true,
       expect("[ ]", true,
              {"Downloading:(off)", "a_b_c |↓| 2 KB/s(off)", "<b>x</b> |↓| queued(off)"})},
      {"opening again: the rows once",
       {{"Downloading:", false, 0},
        {"a_b_c |↓| 2 KB/s", true, 1001},
        {"<b>x</b> |↓| queued", true, 1002}},
       true,
       true,
       expect("[ ]", true,
              {"Downloading:(off)", "a_b_c |↓| 2 KB/s(off)", "<b>x</b> |↓| queued(off)"})},
      {"fewer rows, new titles",
       {{"Seeding:", false, 0}, {"b |↑| 3 MB/s", true, 1001}},
       false,
       true,
       expect("[x]", true, {"Seeding:(off)", "b |↑| 3 MB/s(off)"})},
      {"back to none", {}, false, false, expect("[x]", false, {})},
  };
  for (auto const& o : openings) {
    rows = o.rows;
    defaults.set_is_app_in_background(o.background);
    tutorial_ready = o.tutorial;
    // Must follow the three assignments above, or the layout would be compared with the state of
    // the previous opening.
    menu.contents_changed();
    EXPECT_EQ(words(layout()), o.expected) << o.name;
  }
}

TEST_F(TrayOverDBus, AnIdleHostSeesNoLayoutChangeAndARealChangeIsSignalled) {
  menu.set_dock_menu_source([&] { return rows; });
  menu.setup_status_menu([&](int code) { codes.push_back(code); });
  ASSERT_TRUE(loop.run_until([&] { return !host.registered().empty(); }, 30s));
  rows = {{"Downloading:", false, 0}, {"a |↓| 1 KB/s", true, 1001}};
  menu.contents_changed();
  auto const first = layout().revision;
  // The signal reaches the host apart from the GetLayout answer, so it is waited for. The empty
  // check keeps back() valid before the first one arrives.
  ASSERT_TRUE(loop.run_until(
      [&] {
        auto u = host.layout_updates();
        return !u.empty() && u.back() >= first;
      },
      30s))
      << "no LayoutUpdated for the first rows";
  // The menu's own count is compared as well as the revision, so both sides of the bus are checked
  // for needless changes.
  auto const changes = menu.menu_changes();
  for (int i = 0; i < 5; ++i) menu.contents_changed();  // a host polling an idle client
  EXPECT_EQ(layout().revision, first);
  EXPECT_EQ(menu.menu_changes(), changes);
  // A speed that changes only relabels its row: no layout change either.
  rows[1].title = "a |↓| 2 KB/s";
  menu.contents_changed();
  // One layout serves both checks: the revision has stayed, yet the new text is already in it.
  auto const relabelled = layout();
  EXPECT_EQ(relabelled.revision, first);
  EXPECT_TRUE(id_of(relabelled, "a |↓| 2 KB/s"));
  // A new row is a layout change, signalled.
  rows.push_back({"b |↓| 1 KB/s", true, 1002});
  menu.contents_changed();
  auto const second = layout().revision;
  EXPECT_GT(second, first);
  EXPECT_TRUE(loop.run_until(
      [&] {
        auto u = host.layout_updates();
        return !u.empty() && u.back() >= second;
      },
      30s));
}

TEST_F(TrayOverDBus, TextWidthIsMeasuredInTheMenusFont) {
  // Against the same text laid out by Pango in the menu's own context.
  PangoLayout* layout = gtk_widget_create_pango_layout(menu.gtk_menu(), "Downloading:");
  int expected = 0;
  pango_layout_get_size(layout, &expected, nullptr);
  g_object_unref(layout);
  // Pango sizes are in units of 1/PANGO_SCALE pixel, 1024 to a pixel. The cast keeps fractions:
  // 1536 units are 1.5 pixels, not 1.
  EXPECT_DOUBLE_EQ(menu.text_width("Downloading:"), static_cast<double>(expected) / PANGO_SCALE);
  struct width_case {
    char const* narrower;
    char const* wider;
  };
  // "iiii" and "WWWW" have the same length, so a width guessed from the number of characters would
  // fail here.
  for (auto const& c : std::vector<width_case>{
           {"", "a"}, {"iiii", "WWWW"}, {"name", "name with more"}, {"a_b", "a_b_c_d"}}) {
    EXPECT_LT(menu.text_width(c.narrower), menu.text_width(c.wider))
        << c.narrower << " < " << c.wider;
  }
  EXPECT_EQ(menu.text_width(""), 0.0);
}

TEST_F(TrayOverDBus, EveryCommandReachesItsCodeAndTheShellActsOnIt) {
  temp_dir pages;
  std::vector<std::vector<std::string>> opened;
  // The command line is recorded instead of run, so no real browser starts.
  browser_controller browser(&loop, {pages.path(), true, false, [&](auto const& argv) {
                                       opened.push_back(argv);
                                       return true;
                                     }});
  front::gtk_about_window about({source_resources(), "https://site.test"}, browser);
  front::front_strings strings(source_resources(), "en");
  front::gtk_alerts alerts(strings, "Velmora");
  std::optional<bool> quit_answer;
  // Set before contents_changed(), so that the Tutorial row is enabled by the time it is clicked.
  tutorial_ready = true;
  menu.set_tutorial_enable_handler([&] { return tutorial_ready; });
  menu.setup_status_menu([&](int code) {
    // Recorded before the action, so the code is already in the list while the quit question is
    // still open.
    codes.push_back(code);
    if (code == menu_about) about.show();
    if (code == menu_open) browser.open_url("http://127.0.0.1:1/gui/");
    if (code == menu_quit) quit_answer = alerts.show_quit_confirmation();
  });
  ASSERT_TRUE(loop.run_until([&] { return !host.registered().empty(); }, 30s));
  menu.contents_changed();
  struct command_case {
    char const* label;
    int code;
  };
  std::vector<command_case> const cases{{"About Velmora", menu_about},
                                        {"Open Velmora", menu_open},
                                        {"Show Window Icon", menu_show_dock_icon},
                                        {"Preferences…", menu_preferences},
                                        {"Tutorial", menu_tutorial},
                                        {"Quit Velmora", menu_quit}};
  // Has to be in place before the Quit click: the handler gets its answer straight from
  // show_quit_confirmation(), which leaves the test no later point to send the key. Quit comes
  // last in the cases.
  next_dialog cancel([](GtkWidget* dialog) { send_key(dialog, GDK_KEY_Escape); });
  for (auto const& c : cases) {
    std::size_t const before = codes.size();
    ASSERT_TRUE(click(c.label)) << c.label;
    ASSERT_TRUE(loop.run_until([&] { return codes.size() > before; }, 30s)) << c.label;
    // Growth alone would also accept a command delivered twice; the exact count doesn't.
    EXPECT_EQ(codes.size(), before + 1) << c.label;
    EXPECT_EQ(codes.back(), c.code) << c.label;
  }
  EXPECT_TRUE(gtk_widget_get_visible(about.window()));
  ASSERT_TRUE(loop.run_until([&] { return !opened.empty(); }, 30s));
  EXPECT_EQ(opened.front(), (std::vector<std::string>{"xdg-open", "http://127.0.0.1:1/gui/"}));
  EXPECT_TRUE(cancel.acted());
  // Compared with a filled optional: an empty one would mean that the question was never answered,
  // while false is the answer Escape gives.
  EXPECT_EQ(quit_answer, std::optional<bool>(false));
}

}  // namespace
}  // namespace velmora::test
