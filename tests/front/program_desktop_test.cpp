// The whole program on a virtual desktop: its tray icon with a StatusNotifier
// host (the fake watcher) and in an XEmbed tray (trayer), the menu with the
// torrent rows, About, the quit confirmation, the tutorial pictures fetched
// from a loopback site; without any tray it runs and stops on SIGTERM; when
// its X server goes away it ends, and the next start has every torrent.
// Screenshots of the desktop go to the front's output folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/version.hpp"
#include "tests/front/fake_tray_host.hpp"
#include "tests/front/front_display.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/webui_api.hpp"
#include "tests/tutorial/tutorial_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The output of a short X tool (xdotool, xwininfo), once it has ended.
std::string tool_output(std::vector<std::string> argv, temp_dir const& dir) {
  probe_process tool(std::move(argv), dir.path(), {});
  std::string out;
  while (auto line = tool.wait_line("", 30s)) out += *line + "\n";
  (void)tool.wait_exit(30s);
  return out;
}

// The ids of the visible windows whose name matches the pattern.
std::vector<std::string> visible_windows(std::string const& pattern, temp_dir const& dir) {
  std::vector<std::string> ids;
  std::istringstream in(
      tool_output({"xdotool", "search", "--onlyvisible", "--name", pattern}, dir));
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// A press of key on the window: the pointer goes onto it (no window
// manager: the keyboard follows the pointer), then the key.
void press_on(std::string const& window, std::string const& key, temp_dir const& dir) {
  tool_output({"xdotool", "mousemove", "--window", window, "20", "20", "key", key}, dir);
}

// What the program printed and logged, for a failure's message.
std::string output_of(probe_process const& program) {
  std::string text;
  for (auto const& line : program.lines()) text += line.substr(0, 400) + "\n";
  return text + program.stderr_text();
}

std::filesystem::path screenshot(std::string const& name) {
  return save_screenshot(gdk_get_default_root_window(), name);
}

// A window is mapped before it is drawn: takes the screenshot again until
// it shows something.
bool painted_screenshot(std::string const& name) {
  return wait_until([&] { return has_content(screenshot(name)); }, 30s);
}

torrent_spec spec_named(std::string name) {
  torrent_spec spec;
  spec.name = std::move(name);
  return spec;
}

// The lowest row of the desktop, below the tray along the top edge, where
// something other than the background is drawn in the column 100 pixels
// left of the right edge: the bottom of a menu popped up from the tray, or
// 0 when none is drawn.
int menu_bottom() {
  GdkWindow* root = gdk_get_default_root_window();
  gdk_display_sync(gdk_window_get_display(root));
  int const height = gdk_window_get_height(root);
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(root, gdk_window_get_width(root) - 100, 0, 1, height);
  if (pixels == nullptr) return 0;
  int const stride = gdk_pixbuf_get_rowstride(pixels);
  guchar const* data = gdk_pixbuf_read_pixels(pixels);
  int bottom = 0;
  for (int y = 40; y < height; ++y)
    for (int c = 0; c < 3; ++c)
      if (data[y * stride + c] != data[c]) bottom = y;
  g_object_unref(pixels);
  return bottom;
}

class ProgramDesktop : public shell_env_test {
 protected:
  // The program's resources with the tutorial's site as its source, an
  // xdg-open that records what it is given, and a torrent to add.
  ProgramDesktop() {
    auto const shipped = std::filesystem::path(VELMORA_PROGRAM).parent_path() / "resources";
    resources_ = sandbox().sub("resources", true);
    for (auto const& e : std::filesystem::directory_iterator(shipped))
      std::filesystem::create_symlink(e.path(), resources_ / e.path().filename());
    std::string const bin = sandbox().sub("bin", true);
    opened_ = sandbox().sub("opened.txt");
    write_text(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened_ + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    program_env_ = program_env_in(sandbox(), env());
    program_env_["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
    program_env_["VELMORA_RESOURCES_DIR"] = resources_.string();
    made_ = make_torrent(sandbox().sub("content", true), spec_named("tray_row_payload"));
    torrent_file_ = sandbox().sub("tray_row_payload.torrent");
    save_torrent_file(made_, torrent_file_);
  }

  void use_tutorial_site(std::string const& url) {
    write_text((resources_ / "bundle.json").string(),
               nlohmann::json{{"tutorialURL", url}, {"tutorialVersion", "1"}}.dump());
  }

  // The web UI of the n-th start (its private page, handed to xdg-open).
  std::optional<webui_api> web_ui(std::size_t start) {
    std::string line;
    bool const opened = wait_until(
        [&] {
          std::ifstream in(opened_);
          std::size_t n = 0;
          std::string text;
          while (std::getline(in, text) && in.good()) {
            if (++n == start) line = text;
          }
          return n >= start;
        },
        120s);
    if (!opened || !line.starts_with("file://")) return std::nullopt;
    webui_api api(link_in_page(line.substr(std::string("file://").size())));
    if (!api.has_token()) return std::nullopt;
    return api;
  }

  // Takes the torrent the program was started with out of the add dialog,
  // over its data (so that it seeds), and waits until it is listed.
  bool commit_torrent(webui_api const& api) {
    if (!wait_until([&] { return lists_the_torrent(api, "torrentpd"); }, 120s)) return false;
    api.call("action=commit-torrent&start=1&hash=" + made_.key_hex() +
             "&save_path=" + made_.save_path);
    return wait_until([&] { return lists_the_torrent(api); }, 120s);
  }

  // True when the torrent is in the list of torrents ("torrents"), or of
  // those waiting in the add dialog ("torrentpd").
  bool lists_the_torrent(webui_api const& api, char const* list_name = "torrents") {
    auto const list = api.call("list=1");
    for (auto const& row : list.value(list_name, nlohmann::json::array())) {
      if (!row.is_array() || row.empty() || !row[0].is_string()) continue;
      std::string key = row[0].get<std::string>();
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == made_.key_hex()) return true;
    }
    return false;
  }

  std::filesystem::path resources_;
  std::string opened_;
  std::map<std::string, std::string> program_env_;
  made_torrent made_;
  std::string torrent_file_;
};

std::optional<dbus_menu_item> item_labelled(dbus_menu_layout const& layout,
                                            std::string const& label) {
  for (auto const& item : layout.items)
    if (item.label == label) return item;
  return std::nullopt;
}

bool has_row_with(dbus_menu_layout const& layout, std::string const& text) {
  for (auto const& item : layout.items)
    if (item.label.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(ProgramDesktop, WithAStatusNotifierHostTheMenuAboutQuitAndTutorialWork) {
  front_display();  // Xvfb, GTK in this process for screenshots, a private bus
  fake_tray_host host;
  ASSERT_TRUE(host.owned());
  tutorial_site site;
  reply_gate last_picture;
  last_picture.hold(site.server, "/t/4.gif", site.gif[3]);
  use_tutorial_site(site.base());
  program_env_["DISPLAY"] = front_display();

  probe_process program({VELMORA_PROGRAM, torrent_file_}, sandbox().path(), program_env_);
  ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
  ASSERT_TRUE(wait_until([&] { return !host.registered().empty(); }, 60s))
      << "no item registered with the host\n"
      << program.stderr_text();
  auto const api = web_ui(1);
  ASSERT_TRUE(api) << program.stderr_text();
  ASSERT_TRUE(commit_torrent(*api)) << api->call("list=1").dump();

  // The torrent's row comes into the menu; the Tutorial item waits for the
  // pictures.
  std::optional<dbus_menu_layout> layout;
  ASSERT_TRUE(wait_until(
      [&] { return (layout = host.layout()) && has_row_with(*layout, "tray__row__payload"); },
      120s))
      << (layout ? layout->items.size() : 0) << " items\n"
      << api->call("list=1").dump() << "\n"
      << output_of(program);
  auto tutorial = item_labelled(*layout, "Tutorial");
  ASSERT_TRUE(tutorial);
  EXPECT_FALSE(tutorial->enabled);
  last_picture.release();
  ASSERT_TRUE(wait_until(
      [&] {
        layout = host.layout();
        tutorial = layout ? item_labelled(*layout, "Tutorial") : std::nullopt;
        return tutorial && tutorial->enabled;
      },
      120s))
      << "the Tutorial item stayed disabled\n"
      << program.stderr_text();
  auto const pictures = env().at("XDG_DATA_HOME") + "/Velmora/Tutorial/vlWebTutorial/";
  for (int i = 0; i < 4; ++i) {
    std::ifstream in(pictures + std::to_string(i + 1) + ".gif", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), site.gif[i]) << i;
  }

  // About shows the build's version.
  auto const about = item_labelled(*layout, "About Velmora");
  ASSERT_TRUE(about);
  EXPECT_TRUE(host.click(about->id));
  EXPECT_TRUE(program.wait_line("Version " + std::string(version::full), 60s))
      << program.stderr_text();
  ASSERT_TRUE(
      wait_until([&] { return !visible_windows("^About Velmora$", sandbox()).empty(); }, 60s));
  EXPECT_TRUE(painted_screenshot("program_about"));

  // Quit asks: Escape keeps the program running, Return quits in order. The
  // click's answer waits for the question's.
  auto const quit = item_labelled(*layout, "Quit Velmora");
  ASSERT_TRUE(quit);
  for (std::string const key : {"Escape", "Return"}) {
    auto clicked = std::async(std::launch::async, [&] { return host.click(quit->id); });
    std::vector<std::string> alert;
    ASSERT_TRUE(
        wait_until([&] { return !(alert = visible_windows("^Velmora$", sandbox())).empty(); }, 60s))
        << "no quit confirmation\n"
        << program.stderr_text();
    if (key == "Escape") {
      EXPECT_TRUE(painted_screenshot("program_quit_alert"));
    }
    press_on(alert.front(), key, sandbox());
    ASSERT_EQ(clicked.wait_for(60s), std::future_status::ready) << key;
    if (key == "Escape") {
      EXPECT_TRUE(clicked.get());
      EXPECT_TRUE(wait_until([&] { return visible_windows("^Velmora$", sandbox()).empty(); }, 60s));
      EXPECT_TRUE(host.layout()) << "the program no longer answers after Escape";
    }
  }
  EXPECT_TRUE(program.wait_line("Stopping...", 120s)) << program.stderr_text();
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
}

// A signal ends the session without asking, also while the quit question
// is open: the question closes and the program stops in order.
TEST_F(ProgramDesktop, ASignalWhileTheQuitQuestionIsOpenClosesItAndStops) {
  front_display();
  fake_tray_host host;
  ASSERT_TRUE(host.owned());
  program_env_["DISPLAY"] = front_display();
  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env_);
  ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
  std::optional<dbus_menu_layout> layout;
  ASSERT_TRUE(wait_until(
      [&] { return (layout = host.layout()) && item_labelled(*layout, "Quit Velmora"); }, 120s))
      << program.stderr_text();
  auto const quit = item_labelled(*layout, "Quit Velmora");
  auto clicked = std::async(std::launch::async, [&] { return host.click(quit->id); });
  ASSERT_TRUE(wait_until([&] { return !visible_windows("^Velmora$", sandbox()).empty(); }, 60s))
      << "no quit confirmation\n"
      << program.stderr_text();
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
  EXPECT_EQ(clicked.wait_for(60s), std::future_status::ready);
}

TEST_F(ProgramDesktop, InAnXEmbedTrayAClickOnTheIconOpensTheMenu) {
  front_display();
  probe_process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--height", "32", "--transparent", "false", "--SetDockType", "false"},
                       sandbox().path(), {});
  program_env_["DISPLAY"] = front_display();
  probe_process program({VELMORA_PROGRAM, torrent_file_}, sandbox().path(), program_env_);
  ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
  auto const api = web_ui(1);
  ASSERT_TRUE(api);
  ASSERT_TRUE(commit_torrent(*api)) << api->call("list=1").dump();

  // The icon is the program's XEmbed plug, named after the program, in
  // trayer's window.
  std::vector<std::string> icon;
  ASSERT_TRUE(
      wait_until([&] { return !(icon = visible_windows("^Velmora$", sandbox())).empty(); }, 120s))
      << "no tray icon\n"
      << trayer.stderr_text() << program.stderr_text();
  // The rows come with the program's next look at its torrents: the menu is
  // opened until it is taller than its seven fixed entries (their bottom is
  // near 190 pixels down with this theme; three more entries end near 250).
  ASSERT_EQ(menu_bottom(), 0);
  int bottom = 0;
  bool const with_rows = wait_until(
      [&] {
        tool_output({"xdotool", "mousemove", "--window", icon.front(), "8", "8", "click", "1"},
                    sandbox());
        if (!wait_until([&] { return (bottom = menu_bottom()) != 0; }, 30s)) return false;
        if (bottom > 220) return true;
        tool_output({"xdotool", "key", "Escape"}, sandbox());
        (void)wait_until([] { return menu_bottom() == 0; }, 30s);
        return false;
      },
      120s);
  EXPECT_TRUE(with_rows) << "the menu ends at " << bottom << "\n" << program.stderr_text();
  EXPECT_TRUE(painted_screenshot("program_tray_menu"));
  tool_output({"xdotool", "key", "Escape"}, sandbox());

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
}

TEST_F(ProgramDesktop, WhenItsXServerGoesAwayItEndsAndTheNextStartHasEveryTorrent) {
  for (std::size_t start = 1; start <= 2; ++start) {
    // No tray and no session bus: the icon has nowhere to go.
    probe_process xvfb(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
        sandbox().path(), env());
    auto const display = xvfb.wait_line("", 60s);
    ASSERT_TRUE(display) << xvfb.stderr_text();
    program_env_["DISPLAY"] = ":" + *display;
    program_env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sandbox().sub("no-bus");
    std::vector<std::string> argv{VELMORA_PROGRAM};
    if (start == 1) argv.push_back(torrent_file_);
    probe_process program(argv, sandbox().path(), program_env_);
    ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
    auto const api = web_ui(start);
    ASSERT_TRUE(api) << program.stderr_text();
    if (start == 1) {
      ASSERT_TRUE(commit_torrent(*api)) << api->call("list=1").dump();
      // It stops in order, as on SIGTERM, rather than ending on the spot.
      ::kill(xvfb.pid(), SIGKILL);
      EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
      EXPECT_NE(program.wait_exit(120s), std::nullopt) << "the program outlived its display";
    } else {
      EXPECT_TRUE(wait_until([&] { return lists_the_torrent(*api); }, 120s))
          << api->call("list=1").dump();
      ::kill(program.pid(), SIGTERM);
      EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
      EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
    }
  }
}

}  // namespace
}  // namespace velmora::test
