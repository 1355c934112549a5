// The application delegate and the main controller with a recording front,
// core and reporter: the launch order, what is opened before and after the
// launch, the version record, quitting, the menu's commands, drops and the
// dock menu's rows.
#include <gtest/gtest.h>

#include <glib.h>

#include "app/shell/app_delegate.hpp"
#include "app/shell/default_handler.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/headless_front.hpp"
#include "tests/lifecycle/fake_core.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

// Writes to the rig's shared log, which is what lets a test compare alerts with the other shell
// calls in one order.
class recording_alerts final : public app_alerts {
 public:
  explicit recording_alerts(call_log& log) : log_(log) {}
  bool show_quit_confirmation() override {
    log_.add("ask quit");
    return answer;
  }
  void show_already_running_alert() override { log_.add("already running"); }
  // The reply to the quit question, set by a test before it quits: true stands for Quit, false for
  // Cancel.
  bool answer = true;

 private:
  call_log& log_;
};

class recording_about final : public about_window {
 public:
  explicit recording_about(call_log& log) : log_(log) {}
  void show() override { log_.add("about"); }

 private:
  call_log& log_;
};

// A test flips the flag after launch and the menu shows the new state, so the value must be read
// when asked for, not copied at launch.
class tutorial_flag final : public tutorial_state {
 public:
  bool is_downloaded() const override { return downloaded; }
  bool downloaded = false;
};

// The delegate over the real controller and manager, with a fake core.
struct delegate_rig {
  // Declared first because the defaults store below is built from its path. The services made by
  // this rig capture its address, so the rig has to outlive the delegate: tests declare the rig
  // first and the delegate after it.
  temp_dir dir;
  defaults_store defaults{dir.path() / "defaults.json"};
  activation_policy policy;
  // The state lives here and not in the fake core, so a test can still count "core destroyed" when
  // the core itself is gone.
  fake_core_state core;
  call_log calls;  // the shell's side
  // Separate queues let a test see where work was posted: the launch test runs helper and finds
  // one item in it, the helper check.
  manual_queue main;
  manual_queue background;
  manual_queue helper;
  headless_status_menu menu;
  // Takes a reference to calls, which therefore has to be declared above it.
  recording_about about{calls};
  recording_alerts alerts{calls};
  tutorial_flag tutorial;
  // Read by the lambdas when the delegate asks, so a test may change this and version between
  // building the rig and launching.
  bool second_instance = false;
  std::string version = "1.5.0.100";
  bool quit = false;

  // Used twice, for the delegate and for the controller, so both act on the same fakes. The
  // tutorial is handed over as a function, and its log entry marks the moment it is asked for, not
  // the moment the front is built.
  desktop_front front() {
    return {
        .menu = &menu, .about = &about, .alerts = &alerts, .tutorial = [this]() -> tutorial_state& {
          calls.add("tutorial");
          return tutorial;
        }};
  }

  session_manager::services manager_services() {
    return {.downloads = "/d",
            .platform = nullptr,
            .make_core =
                [this](std::string const&, platform_api*, int) {
                  calls.add("core");
                  // A new fake_core on the shared state: its calls go to core.calls, apart from
                  // the shell's calls, so the order within one log is known but not across the
                  // two.
                  return std::make_unique<fake_core>(core);
                },
            .make_reporter = [this](session_core&) -> std::shared_ptr<shell_reporter> {
              return std::make_shared<recording_reporter>(calls);
            },
            .post_main = [this](std::function<void()> fn) { main.post(std::move(fn)); },
            .post_background = [this](std::function<void()> fn) { background.post(std::move(fn)); },
            .now = [] { return 0.0; },
            .is_app_running_first_time = [this] { return defaults.is_app_running_first_time(); },
            .align_autostart = [this](save_settings_interface&) { calls.add("verify autostart"); }};
  }

  std::unique_ptr<app_delegate> make() {
    app_delegate::services s{
        .defaults = &defaults,
        .policy = &policy,
        .another_instance_running = [this] { return second_instance; },
        .check_webui_updates = [this] { calls.add("webui check"); },
        .make_main_controller =
            [this](app_delegate& d) {
              // Logged when the delegate asks for its controller, so the number of these entries
              // tells how many controllers were built.
              calls.add("controller");
              main_controller::services c{
                  .make_session_manager =
                      [this] { return std::make_unique<session_manager>(manager_services()); },
                  .make_helper_check = [this](session_manager&) -> std::function<void()> {
                    // The entry is written when the check runs. Making the check leaves no trace,
                    // so a check that was built but not yet run counts as 0.
                    return [this] { calls.add("helper check"); };
                  },
                  .post_helper_install =
                      [this](std::function<void()> fn) { helper.post(std::move(fn)); },
                  .post_main = [this](std::function<void()> fn) { main.post(std::move(fn)); },
                  .open_url = [this](std::string const& u) { calls.add("browser " + u); },
                  .post_notification = {},
                  .clear_notifications = {},
                  .silent_install_and_restart = [&d] { d.silent_install_and_restart(); },
                  .set_version_handler =
                      [this](main_controller::version_handler h) {
                        calls.add("version handler");
                        // Kept so that a test can call it later and play the arrival of a new
                        // release.
                        version_handler = std::move(h);
                      },
                  .check_for_updates = [this] { calls.add("update check"); },
                  .can_accept_file = default_handler::can_accept_file,
                  .set_default_app =
                      [this] {
                        calls.add("default app");
                        return true;
                      },
                  .ensure_auto_start =
                      [this](bool on) {
                        calls.add(std::string("autostart ") + (on ? "on" : "off"));
                        return true;
                      },
                  .terminate = [&d] { d.terminate(); },
                  .toggle_dock_icon = [&d] { d.toggle_dock_icon(); },
                  .app_flavor = [] { return std::string("vlweb"); },
                  .tutorial_video_first = "https://video.invalid/embed/first",
                  .tutorial_video_second = "https://video.invalid/embed/second",
                  .open_url_once = [this](std::string const& u) { calls.add("video " + u); }};
              return std::make_unique<main_controller>(front(), std::move(c));
            },
        .app_full_version = [this] { return version; },
        .check_crash_logs = [this] { calls.add("crash check"); },
        .quit_loop =
            [this] {
              // There is no event loop to end, so the test goes on after this and calls
              // will_terminate itself, as the program would once its loop has returned.
              calls.add("quit loop");
              quit = true;
            },
        .print = [this](std::string const& text) { calls.add("print " + text); },
        .install_update_if_available =
            [this] {
              // False means that there was no update to install; the "restart, none ready" row
              // depends on it.
              calls.add("install update");
              return false;
            }};
    return std::make_unique<app_delegate>(front(), std::move(s));
  }

  main_controller::version_handler version_handler;
};

// Position of the first call starting with prefix.
int at(std::vector<std::string> const& calls, std::string const& prefix) {
  // The first match counts when a call was logged more than once. Matching by prefix lets "event
  // update" find an entry whose JSON text follows it.
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].starts_with(prefix)) return static_cast<int>(i);
  return -1;
}

TEST(AppDelegate, LaunchRunsItsStepsInOrderAndOpensQueuedFilesAfterTheFirstRunStep) {
  delegate_rig rig;
  auto d = rig.make();
  // Delivered before launching finishes: the second delivery replaces the first.
  d->open_urls({"file:///x/old.torrent"});
  // Of these six, three survive: lower-case .torrent files first, in their given order, then
  // lower-case magnet links. The http address, b.TORRENT and the MAGNET: link are dropped while
  // the app is still launching.
  d->open_urls({"magnet:?xt=urn:btih:01", "file:///x/a.torrent", "file:///x/b.TORRENT",
                "http://x/y.torrent", "MAGNET:?xt=urn:btih:02", "file:///x/c.torrent"});
  EXPECT_EQ(d->files_to_open(),
            (std::vector<std::string>{"file:///x/a.torrent", "file:///x/c.torrent",
                                      "magnet:?xt=urn:btih:01"}));
  // Queuing items must not build the controller; that is left to did_finish_launching.
  EXPECT_FALSE(d->has_controller());
  d->did_finish_launching();
  auto const calls = rig.calls.calls();
  std::vector<std::string> const order{
      "tutorial",     "webui check",  "controller",  "core",         "event startup",
      "update check", "event update", "default app", "autostart on", "crash check"};
  // Compares neighbours, which orders the whole chain. A step that was not logged has position -1
  // and fails as the right-hand side of its comparison, since no position is smaller.
  for (std::size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(at(calls, order[i - 1]), at(calls, order[i])) << order[i - 1] << " / " << order[i];
  // The web UI opened and the wallet started at step 7.
  EXPECT_EQ(rig.core.calls.count("launch_web_ui 00"), 1);
  EXPECT_EQ(rig.core.calls.count("launch_wallet"), 1);
  // Queued files after the first-run step (the core's "start" comes first).
  auto const core_calls = rig.core.calls.calls();
  // The three adds are the newest entries, so whatever else the core was asked to do during launch
  // came before them.
  EXPECT_EQ(std::vector<std::string>(core_calls.end() - 3, core_calls.end()),
            (std::vector<std::string>{"add /x/a.torrent", "add /x/c.torrent",
                                      "add magnet:?xt=urn:btih:01"}));
  EXPECT_TRUE(d->files_to_open().empty());
  EXPECT_EQ(rig.defaults.current_version(), "1.5.0.100");
  // The helper check runs once, on its queue.
  EXPECT_EQ(rig.helper.run(), 1u);
  EXPECT_EQ(rig.calls.count("helper check"), 1);
  // Asking twice gives the same object, and the count on the next line shows that no second
  // controller was built for it.
  EXPECT_EQ(&d->controller(), &d->controller());
  EXPECT_EQ(rig.calls.count("controller"), 1);
  EXPECT_EQ(rig.policy.current(), activation_policy::regular);
}

TEST(AppDelegate, OpenedTextsAfterLaunchAreRoutedAndFilteredAsTheDesktopWould) {
  struct row {
    std::vector<std::string> items;
    std::vector<std::string> added;
  };
  std::vector<row> const rows{
      {{"/abs/x.torrent"}, {"add /abs/x.torrent"}},
      {{"/abs/a.TORRENT"}, {}},
      {{"magnet:?xt=urn:btih:aa"}, {"add magnet:?xt=urn:btih:aa"}},
      {{"MAGNET:?xt=urn:btih:bb"}, {"add MAGNET:?xt=urn:btih:bb"}},
      {{"http://x/y.torrent"}, {}},
      {{"http://x/y.html"}, {}},
      {{"plain text"}, {}},
      {{"magnet:?xt=urn:btih:cc", "/abs/z.torrent"},
       {"add /abs/z.torrent", "add magnet:?xt=urn:btih:cc"}},
  };
  for (auto const& r : rows) {
    delegate_rig rig;
    // Ends the first-run state beforehand, so the launch is that of a later run and leaves out the
    // first-run steps.
    rig.defaults.update_settings_for_app_terminate();
    auto d = rig.make();
    d->did_finish_launching();
    // Taken after launch, so that the comparison below covers just the calls the opened items
    // caused.
    auto const before = rig.core.calls.calls().size();
    // Items are split by the way the desktop would deliver them: urls go to open_urls in one call,
    // events go to handle_get_url one by one. An upper-case MAGNET: link is added here, although
    // the queue before launch dropped one, and files are added ahead of a magnet link that
    // preceded them in the input.
    auto routed = route_items(r.items);
    if (!routed.urls.empty()) d->open_urls(routed.urls);
    for (auto const& e : routed.events) d->handle_get_url(e);
    auto const calls = rig.core.calls.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              r.added)
        << r.items.front();
  }
  // Opening the app with no items at all is a request to reopen it, not an empty delivery.
  EXPECT_TRUE(route_items({}).reopen);
}

TEST(AppDelegate, TheVersionRecordIgnoresLetterCase) {
  struct row {
    std::string stored;
    std::string running;
    bool reported;
  };
  std::vector<row> const rows{{"", "1.5.0.7", true},
                              {"1.5.0.7", "1.5.0.7", false},
                              {"1.5.0.7b", "1.5.0.7B", false},
                              {"1.5.0.6", "1.5.0.7", true}};
  for (auto const& r : rows) {
    delegate_rig rig;
    if (!r.stored.empty()) rig.defaults.set_current_version(r.stored);
    rig.version = r.running;
    auto d = rig.make();
    d->did_finish_launching();
    // The text searched for ends right after the old version, so the fields that follow it in the
    // event are left open.
    EXPECT_EQ(
        at(rig.calls.calls(), "event update {\"action\":\"linux_package.ok\",\"from_version\":\"" +
                                  r.stored + "\"") >= 0,
        r.reported)
        << r.stored;
    EXPECT_EQ(rig.defaults.current_version(), r.reported ? r.running : r.stored);
  }
}

TEST(AppDelegate, ALaterRunVerifiesAutostartAndASecondInstanceBuildsNothing) {
  {
    delegate_rig rig;
    rig.defaults.update_settings_for_app_terminate();
    // The background preference makes the launch choose the accessory policy; the first launch
    // test, which does not set it, ends with the regular one.
    rig.defaults.set_is_app_in_background(true);
    auto d = rig.make();
    d->did_finish_launching();
    EXPECT_EQ(rig.calls.count("default app"), 0);
    EXPECT_EQ(rig.calls.count("verify autostart"), 1);
    EXPECT_EQ(rig.policy.current(), activation_policy::accessory);
  }
  {
    delegate_rig rig;
    rig.second_instance = true;
    auto d = rig.make();
    d->did_finish_launching();
    // Compares the whole log, so a second instance may do nothing but show the alert and end the
    // loop: no tutorial, no controller, no core.
    EXPECT_EQ(rig.calls.calls(), (std::vector<std::string>{"already running", "quit loop"}));
    // Has to cope with a controller that was not built and must not build one now. It still ends
    // the first-run state.
    d->will_terminate();
    EXPECT_FALSE(d->has_controller());
    EXPECT_FALSE(rig.defaults.is_app_running_first_time());
  }
}

TEST(AppDelegate, QuittingAsksUnlessSilentAndCleansUpOnce) {
  // The field answer is what the user would reply. It is false in the rows where no question may
  // come, so a quit that did ask would be refused and show up in quits as well as in asked.
  struct row {
    char const* how;
    bool answer;
    bool quits;
    bool asked;
  };
  std::vector<row> const rows{{"menu, Quit", true, true, true},
                              {"menu, Cancel", false, false, true},
                              {"signal", false, true, false},
                              {"silent quit", false, true, false},
                              {"restart, none ready", false, true, false}};
  for (auto const& r : rows) {
    delegate_rig rig;
    rig.alerts.answer = r.answer;
    auto d = rig.make();
    d->did_finish_launching();
    std::string const how = r.how;
    if (how == "signal") {
      // The end of the desktop session is announced before terminate; after that the question is
      // left out.
      d->will_shut_down();
      d->terminate();
    } else if (how == "silent quit") {
      d->enable_silent_quit();
      d->terminate();
    } else if (how == "restart, none ready") {
      // Asks for the update installation, gets false and does not quit, but silent quitting stays
      // on, so the terminate below goes through without a question.
      d->silent_install_and_restart();
      EXPECT_EQ(rig.calls.count("install update"), 1);
      EXPECT_FALSE(rig.quit);  // keeps running, and never asks again
      d->terminate();
    } else {
      // Takes the long way: menu, controller, its terminate service and then the delegate's
      // terminate.
      rig.menu.command(menu_quit);
    }
    EXPECT_EQ(rig.quit, r.quits) << r.how;
    EXPECT_EQ(rig.calls.count("ask quit"), r.asked ? 1 : 0) << r.how;
    // The Cancel row: the core must still be alive, and the refusal must not block a later quit.
    if (!r.quits) {
      EXPECT_TRUE(rig.core.calls.count("core destroyed") == 0);
      // A later end of the session quits without asking.
      d->will_shut_down();
      d->terminate();
      EXPECT_TRUE(rig.quit);
    }
    d->will_terminate();
    EXPECT_TRUE(d->shutting_down());
    // Exactly one, in the cancelled row too, where two attempts to quit came before it.
    EXPECT_EQ(rig.core.calls.count("core destroyed"), 1);
    EXPECT_FALSE(rig.defaults.is_app_running_first_time());
    // Opened while quitting: ignored.
    d->open_urls({"file:///x/late.torrent"});
    // Still true while shutting down, although the late torrent opened just before is not passed
    // on to the core.
    EXPECT_TRUE(d->should_handle_reopen());
    EXPECT_EQ(rig.core.calls.count("add /x/late.torrent"), 0);
  }
}

TEST(MainController, MenuCommandsDropsAndTheRestartRequest) {
  delegate_rig rig;
  auto d = rig.make();
  d->did_finish_launching();
  int const changes = rig.menu.changes();
  rig.menu.command(menu_about);
  EXPECT_EQ(rig.calls.count("about"), 1);
  rig.menu.command(menu_open);
  // One call from the launch and one from the Open command; the wallet is started again in the
  // same way.
  EXPECT_EQ(rig.core.calls.count("launch_web_ui 00"), 2);
  EXPECT_EQ(rig.core.calls.count("launch_wallet"), 2);
  auto const before = rig.calls.calls().size();
  rig.menu.command(menu_preferences);
  rig.menu.command(7);
  // Neither menu_preferences nor the number 7 may leave an entry in the shell's log.
  EXPECT_EQ(rig.calls.calls().size(), before);
  // The dock icon twice: preference and policy back where they were.
  rig.menu.command(menu_show_dock_icon);
  // Preference and policy have to move together, since the next launch takes its policy from the
  // preference.
  EXPECT_TRUE(rig.defaults.is_app_in_background());
  EXPECT_EQ(rig.policy.current(), activation_policy::accessory);
  rig.menu.command(menu_show_dock_icon);
  EXPECT_FALSE(rig.defaults.is_app_in_background());
  EXPECT_EQ(rig.policy.current(), activation_policy::regular);
  // One menu change for each of the two toggles; the commands before them made none.
  EXPECT_EQ(rig.menu.changes(), changes + 2);
  rig.policy.set(activation_policy::prohibited);
  // From prohibited, toggle goes to regular and not to accessory, so the app comes back into view.
  rig.policy.toggle();
  EXPECT_EQ(rig.policy.current(), activation_policy::regular);
  rig.menu.command(menu_tutorial);
  EXPECT_EQ(rig.calls.count("video https://video.invalid/embed/first"), 1);
  EXPECT_FALSE(rig.menu.tutorial_enabled());
  rig.tutorial.downloaded = true;
  EXPECT_TRUE(rig.menu.tutorial_enabled());

  // Drops: all URLs or nothing.
  rig.menu.drop({"file:///x/1.torrent", "not a url"});
  rig.menu.drop({"file:///x/1.torrent", "file:///x/2.torrent"});
  EXPECT_EQ(rig.core.calls.count("add /x/1.torrent"), 1);
  EXPECT_LT(rig.core.calls.index("add /x/1.torrent"), rig.core.calls.index("add /x/2.torrent"));

  // A newer release reaches the core's update row.
  ASSERT_TRUE(rig.version_handler);
  rig.version_handler("title", "9.9");
  EXPECT_EQ(rig.core.calls.count("update row client 9.9"), 1);

  // A magnet link accepted by the desktop's rule answers true even before
  // the core knows whether it can add it.
  EXPECT_TRUE(d->controller().open_file_with_file("magnet:?xt=bad"));
  EXPECT_FALSE(d->controller().open_file_with_file("notes.txt"));
  d->will_terminate();
}

TEST(AppDelegate, DockRowsShowSpeedsStatesAndShortenedNames) {
  struct speed_row {
    std::string text;
    std::string shown;
  };
  // A unit is used up to and including 2048 of it, and the division rounds down: 2048 stays in
  // B/s, while 2049 / 1024 gives 2 KB/s. The same step comes at 2097152 and 2147483648. Text that
  // is not entirely a number counts as 0, and a negative number is shown as it is.
  std::vector<speed_row> const speeds{{"2048", "2048 B/s"},     {"2049", "2 KB/s"},
                                      {"3145728", "3 MB/s"},    {"2097152", "2048 KB/s"},
                                      {"2097153", "2 MB/s"},    {"2147483648", "2048 MB/s"},
                                      {"2147483649", "2 GB/s"}, {"", "0 B/s"},
                                      {"12x", "0 B/s"},         {"-5", "-5 B/s"}};
  for (auto const& s : speeds) EXPECT_EQ(menu_speed_text(s.text), s.shown) << s.text;

  headless_status_menu menu;
  auto width = [&menu](std::string_view t) { return menu.text_width(t); };
  // Takes JSON values and not strings and bools, so that a row can be given a wrong type, as the
  // name 5 below.
  auto row = [](nlohmann::json name, nlohmann::json speed, nlohmann::json paused,
                nlohmann::json queued) {
    return nlohmann::json{{"name", name}, {"speed", speed}, {"paused", paused}, {"queued", queued}};
  };
  // 300 / 7 is 42 in integer division, so the name has 52 characters.
  std::string const long_name(300 / 7 + 10, 'n');  // wider than 216 points
  // Six downloads go in and four come out: the entry with nothing but a name and the one whose
  // name is a number are skipped. Row b is both paused and queued, and queued wins.
  nlohmann::json snapshot{{"downloading",
                           {row("a", "2049", false, false), row("b", "1", true, true),
                            row("c", "1", true, false), nlohmann::json{{"name", "missing"}},
                            row(5, "1", false, false), row("e", "3145728", false, false)}},
                          {"seeding", {row(long_name, "2048", false, false)}}};
  auto const m = dock_menu_of(snapshot, width);
  std::vector<std::string> titles;
  std::vector<std::int64_t> tags;
  for (auto const& r : m) {
    titles.push_back(r.title);
    tags.push_back(r.tag);
    EXPECT_FALSE(r.enabled);
  }
  // Two headings, four downloads and one seeding torrent.
  ASSERT_EQ(titles.size(), 7u);
  EXPECT_EQ(titles[0], "Downloading:");
  EXPECT_EQ(titles[1], "   a |\u2193| 2 KB/s");
  EXPECT_EQ(titles[2], "   b |\u2193| queued");
  EXPECT_EQ(titles[3], "   c |\u2193| paused");
  EXPECT_EQ(titles[4], "   e |\u2193| 3 MB/s");
  EXPECT_EQ(titles[5], "Seeding:");
  // Headings have tag 0. Rows count from 1001 within their own section and over the shown rows
  // only, so e gets 1004 although it is sixth in the input, and the seeding section starts at 1001
  // again.
  EXPECT_EQ(tags, (std::vector<std::int64_t>{0, 1001, 1002, 1003, 1004, 0, 1001}));
  auto const name = shortened_name(long_name, width);
  EXPECT_LE(width(name), dock_name_width);
  EXPECT_NE(name.find("\u2026"), std::string::npos);
  // The cut is made in the middle: both ends of the name stay, with the ellipsis between them.
  EXPECT_TRUE(name.starts_with("nnn") && name.ends_with("nnn"));
  EXPECT_EQ(titles[6], "   " + name + " |\u2191| 2048 B/s");
  // Names are cut in code points, never inside one.
  auto const wide = shortened_name(
      std::string(60, 'x') + "\u00e9\u00e9\u00e9\u00e9" + std::string(60, 'y'), width);
  // The four two-byte letters stand between 60 letters on either side, in the middle where the cut
  // falls. Cutting by bytes could leave half a letter there and make the text invalid UTF-8.
  EXPECT_TRUE(g_utf8_validate(wide.c_str(), static_cast<gssize>(wide.size()), nullptr));

  EXPECT_TRUE(
      dock_menu_of({{"downloading", nlohmann::json::array()}, {"seeding", nlohmann::json::array()}},
                   width)
          .empty());
  // A section of the wrong type is treated as an empty one, and the absent seeding section does no
  // harm.
  EXPECT_TRUE(dock_menu_of({{"downloading", "mistyped"}}, width).empty());

  // Through the delegate: the snapshot goes to standard output then.
  delegate_rig rig;
  auto d = rig.make();
  d->did_finish_launching();
  // Checked before the rows are asked for: the launch itself prints no snapshot.
  EXPECT_EQ(at(rig.calls.calls(), "print "), -1);
  EXPECT_TRUE(rig.menu.rows().empty());
  // Asking for the rows is what printed the snapshot, once, and the text is that of an empty
  // torrent list.
  EXPECT_EQ(rig.calls.count("print " + torrent_snapshot({}).dump()), 1);
  d->will_terminate();
}

}  // namespace
}  // namespace velmora::test
