// The rules of the status menu apart from any toolkit: where the torrent rows
// go, which items are enabled and checked, how names with the access-key
// marker survive, which drops are taken, and the shell's strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/front/drop_rule.hpp"
#include "app/front/front_strings.hpp"
#include "app/front/status_menu_model.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

using front::menu_entry;
using kind = menu_entry::kind;

// The title differs from the id, so a lookup that mixed up the two would show. The check state is
// left empty, which means the item has no check mark at all, as opposed to an unchecked one.
menu_entry command(std::string id, int code) {
  return menu_entry{kind::command, id, id + " title", true, std::nullopt, code};
}

// The menu as "title/enabled/check" words, rows as "row:<title>", separators as "-".
std::vector<std::string> words(std::vector<menu_entry> const& m) {
  std::vector<std::string> out;
  for (auto const& e : m) {
    if (e.type == kind::separator) {
      out.push_back("-");
    } else if (e.type == kind::row) {
      out.push_back("row:" + e.title + (e.enabled ? "" : "(off)"));
    } else {
      // Three check states are told apart: no value adds nothing, false adds "[ ]" and true adds
      // "[x]". A disabled, unchecked dock item would read "DockIconMenu(off)[ ]". Titles and codes
      // of commands are not part of the word, so these comparisons do not cover them.
      out.push_back(e.id + (e.enabled ? "" : "(off)") +
                    (e.checked ? (*e.checked ? "[x]" : "[ ]") : ""));
    }
  }
  return out;
}

TEST(StatusMenuModel, RowsGoAboveTheQuitItemWithOneSeparatorAndStatesFollowTheInputs) {
  auto dock = command("DockIconMenu", 2);
  // Giving the item a value makes it checkable. It starts as false, so the "[x]" expected in the
  // cases must come from menu_for_opening().
  dock.checked = false;
  // QuitMenu sits at index 3, so a torrent index of 3 puts the rows just above it and 4 puts them
  // after it.
  std::vector<menu_entry> const fixed{command("OpenMenu", 1), dock, command("tutorialmenu", 4),
                                      command("QuitMenu", 5)};
  struct row_case {
    char const* name;
    dock_menu rows;
    bool background;
    bool tutorial;
    std::size_t torrent_index;
    std::vector<std::string> expected;
  };
  // The first row is a disabled heading and the second an enabled torrent, yet both are expected
  // as "(off)". The underscores in the name stay single here, because escaping is a separate step.
  dock_menu const two{{"Downloading:", false, 0}, {"a_b_c", true, 1001}};
  std::vector<row_case> const cases{
      {"no torrents: one separator still",
       {},
       false,
       false,
       3,
       {"OpenMenu", "DockIconMenu[x]", "tutorialmenu(off)", "-", "QuitMenu"}},
      {"rows disabled, in order; check off in the background; tutorial (any case) on",
       two,
       true,
       true,
       3,
       {"OpenMenu", "DockIconMenu[ ]", "tutorialmenu", "row:Downloading:(off)", "row:a_b_c(off)",
        "-", "QuitMenu"}},
      {"rows of an enabled dock item are still disabled",
       {{"x", true, 1001}},
       false,
       false,
       3,
       {"OpenMenu", "DockIconMenu[x]", "tutorialmenu(off)", "row:x(off)", "-", "QuitMenu"}},
      {"no quit item: rows last",
       two,
       false,
       false,
       4,
       {"OpenMenu", "DockIconMenu[x]", "tutorialmenu(off)", "QuitMenu", "row:Downloading:(off)",
        "row:a_b_c(off)", "-"}},
      {"index past the end is clamped",
       {},
       false,
       false,
       99,
       {"OpenMenu", "DockIconMenu[x]", "tutorialmenu(off)", "QuitMenu", "-"}},
  };
  for (auto const& c : cases) {
    // With index 3 and two rows, the rows land at 3 and 4, the separator at 5 and QuitMenu moves
    // to 6. Index 99 is treated as 4, the size of the fixed list, so the separator comes last.
    auto const menu = front::menu_for_opening(fixed, c.torrent_index,
                                              front::menu_inputs{c.rows, c.background, c.tutorial});
    EXPECT_EQ(words(menu), c.expected) << c.name;
    // Opening again with the same inputs gives the same menu (rows once).
    EXPECT_EQ(front::menu_for_opening(fixed, c.torrent_index,
                                      front::menu_inputs{c.rows, c.background, c.tutorial}),
              menu)
        << c.name;
  }
  // The check mark looks for the exact identifier only.
  auto other = fixed;
  // Only the case of the id changes. With background false the exact id would turn the check on,
  // so the false found below shows that the item was left alone.
  other[1].id = "dockiconmenu";
  auto const menu = front::menu_for_opening(other, 3, {{}, false, false});
  EXPECT_EQ(menu[1].checked, std::optional<bool>(false));
  // No rows are given, so the separator takes index 3 and QuitMenu moves from 3 to 4. An unknown
  // id gives no index rather than the size of the menu.
  EXPECT_EQ(front::find_by_id(menu, "QuitMenu"), std::optional<std::size_t>(4));
  EXPECT_EQ(front::find_by_id(menu, "Nothing"), std::nullopt);
}

TEST(StatusMenuModel, AccessKeyMarkersAreEscapedSoNamesShowAsTheyAre) {
  struct esc_case {
    char const* in;
    char const* out;
  };
  // Each underscore is doubled on its own, so the two at either end of "__init__" become four.
  // Markup characters pass through unchanged, and an empty name stays empty.
  for (auto const& c : std::vector<esc_case>{{"a_b_c", "a__b__c"},
                                             {"__init__", "____init____"},
                                             {"_", "__"},
                                             {"<b>plain</b> & more", "<b>plain</b> & more"},
                                             {"", ""}}) {
    EXPECT_EQ(front::escape_mnemonic(c.in), c.out) << c.in;
  }
}

TEST(DropRule, OnlyLinkDragsOfFileUrlsAreTakenInOrder) {
  using front::drag_info;
  using front::dragged_item;
  std::string const file(front::pasteboard_file_url);
  std::string const url(front::pasteboard_url);
  // This item carries the same address under both types, and the first case expects it once, so
  // only the file type counts.
  dragged_item const a{{{url, "file:///t/a.torrent"}, {file, "file:///t/a.torrent"}}};
  dragged_item const b{{{file, "file:///t/b%20c.torrent"}}};
  // A web address appears only under the general URL type, so this item never adds to a result.
  dragged_item const web{{{url, "https://example.org/x.torrent"}}};
  struct drop_case {
    char const* name;
    drag_info drag;
    std::optional<std::vector<std::string>> expected;
  };
  // A refused drop is expected as no value, not as an empty list. 0xffffffffu sets every operation
  // bit, and masking out the link bit shows that the other bits together are not enough. The
  // percent escape in "b%20c" has to come through undecoded.
  std::vector<drop_case> const cases{
      {"two torrent files: one call, two URLs",
       {0xffffffffu, {url, file}, {a, b}},
       std::vector<std::string>{"file:///t/a.torrent", "file:///t/b%20c.torrent"}},
      {"link bit alone is enough",
       {front::drag_operation_link, {file}, {b}},
       std::vector<std::string>{"file:///t/b%20c.torrent"}},
      {"no link operation",
       {0xffffffffu & ~front::drag_operation_link, {url, file}, {a, b}},
       std::nullopt},
      {"web link only", {0xffffffffu, {url}, {web}}, std::nullopt},
      {"file type announced but no item carries it",
       {0xffffffffu, {url, file}, {web}},
       std::nullopt},
      {"items without file URLs are skipped",
       {0xffffffffu, {url, file}, {web, b}},
       std::vector<std::string>{"file:///t/b%20c.torrent"}},
      {"nothing dragged", {0xffffffffu, {file}, {}}, std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(front::dropped_file_urls(c.drag), c.expected) << c.name;
}

TEST(FrontStrings, LookupFallsBackToTheKeyAndReplacesTheAppName) {
  temp_dir dir;
  write_text(dir.path() / "strings/en.json",
             R"({"quitTitle": "Quit?", "quitDetails": "%APPNAME stops; %APPNAME ends.",
                 "plain": "No name here", "number": 5})");
  // The German table lacks quitDetails on purpose: the case below expects the key itself, not the
  // English text.
  write_text(dir.path() / "strings/de.json", R"({"quitTitle": "Beenden?"})");
  write_text(dir.path() / "strings/fr.json", "not json");
  struct string_case {
    char const* lang;
    char const* key;
    char const* expected;
  };
  // "de_DE.UTF-8" has to find the table named "de". A value that is not a string, a table that
  // does not parse and a language name with a path in it all end the same way, with the key as the
  // text.
  std::vector<string_case> const cases{
      {"en", "quitTitle", "Quit?"},         {"en", "quitDetails", "Velmora stops; Velmora ends."},
      {"en", "plain", "No name here"},      {"en", "missing", "missing"},
      {"en", "number", "number"},           {"de_DE.UTF-8", "quitTitle", "Beenden?"},
      {"de", "quitDetails", "quitDetails"}, {"fr", "quitTitle", "quitTitle"},
      {"../en", "quitTitle", "quitTitle"},
  };
  for (auto const& c : cases) {
    front::front_strings strings(dir.path(), c.lang);
    EXPECT_EQ(strings.text(c.key, "Velmora"), c.expected) << c.lang << " " << c.key;
  }
  // The language comes from the environment when it has a table.
  for (char const* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(var);
  ::setenv("LANGUAGE", "de_AT", 1);
  // The three locale variables are cleared first, so LANGUAGE alone decides here: "de_AT" is cut
  // down to "de", which has a table.
  EXPECT_EQ(front::front_strings(dir.path()).language(), "de");
  ::setenv("LANGUAGE", "sv_SE", 1);
  // No table exists for "sv", so the choice falls back to "en".
  EXPECT_EQ(front::front_strings(dir.path()).language(), "en");
  ::unsetenv("LANGUAGE");
  // A missing resources folder shows keys.
  EXPECT_EQ(front::front_strings(dir.path() / "none").text("quitTitle", "V"), "quitTitle");
}

}  // namespace
}  // namespace velmora::test
