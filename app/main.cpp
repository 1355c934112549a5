// The program: one instance per user. A later launch hands its files and
// links to the running one and exits. The running one routes what it was
// started with to the application delegate (files as opened URLs before the
// launch finishes, other texts as URL events after), lets the delegate build
// the core, runs the GLib main loop until a quit (SIGINT, SIGTERM, SIGHUP or
// the menu), then terminates in order: the delegate's clean-up, the queues
// joined, the instance channel closed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/crash/crash_log_manager.hpp"
#include "app/crash/crash_report.hpp"
#include "app/crash/crash_writer.hpp"
#include "app/front/display_loss.hpp"
#include "app/front/gtk_front.hpp"
#include "app/tutorial/tutorial_manager.hpp"
#include "app/platform/fs_picker.hpp"
#include "app/platform/platformapi.hpp"
#include "app/shell/activation_policy.hpp"
#include "app/shell/app_delegate.hpp"
#include "app/shell/auto_launcher.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/bundle_info.hpp"
#include "app/shell/default_handler.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "app/shell/headless_front.hpp"
#include "app/shell/helper_updater.hpp"
#include "app/shell/launch.hpp"
#include "app/shell/main_controller.hpp"
#include "app/shell/notification_handler.hpp"
#include "app/shell/session_manager.hpp"
#include "app/shell/signal_watch.hpp"
#include "app/shell/webui_update_manager.hpp"
#include "app/shell/work_queues.hpp"
#include "app/update/app_update_checker.hpp"
#include "app/update/app_updater.hpp"
#include "core/base/allocator_limits.hpp"
#include "core/base/config.hpp"
#include "core/paths/downloads_folder.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/platform_info.hpp"
#include "libtorrent-webui/src/browse/browser.hpp"
#include "telemetry/update/update_endpoints.hpp"

namespace {

// Calls fn on the loop every period while it exists.
class repeating_timer {
 public:
  repeating_timer(velmora::glib_main_loop& loop, std::chrono::milliseconds period,
                  std::function<void()> fn)
      : loop_(loop),
        fn_(std::move(fn)),
        id_(g_timeout_add(static_cast<guint>(period.count()), &repeating_timer::fire, this)) {}
  ~repeating_timer() { g_source_remove(id_); }
  repeating_timer(repeating_timer const&) = delete;
  repeating_timer& operator=(repeating_timer const&) = delete;

 private:
  static gboolean fire(gpointer self) {
    auto* t = static_cast<repeating_timer*>(self);
    try {
      t->fn_();
    } catch (...) {
      t->loop_.uncaught(__PRETTY_FUNCTION__, std::current_exception());
    }
    return G_SOURCE_CONTINUE;
  }

  velmora::glib_main_loop& loop_;
  std::function<void()> fn_;
  guint id_;
};

// Runs fn once on the main loop after delay.
void run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto job = std::make_unique<std::function<void()>>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (std::exception const& e) {
          std::fprintf(stderr, "velmora: timer job failed: %s\n", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      job.release(),
      [](gpointer data) {
        std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
      });
}

// A log whose lines go to a standard stream ("%v" alone on stdout).
std::shared_ptr<spdlog::logger> stream_log(char const* name, bool out, char const* pattern) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (out)
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  else
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto log = std::make_shared<spdlog::logger>(name, std::move(sink));
  log->set_pattern(pattern);
  return log;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Hands what a launch names to the delegate: a reopen, opened URLs, URL
// events.
void deliver(velmora::app_delegate& delegate, std::vector<std::string> const& items) {
  auto routed = velmora::route_items(items);
  if (routed.reopen) {
    delegate.should_handle_reopen();
    return;
  }
  if (!routed.urls.empty()) delegate.open_urls(routed.urls);
  for (auto const& text : routed.events) delegate.handle_get_url(text);
}

int run(velmora::command_line const& cmd, std::string& restart_with) {
  velmora::glib_main_loop loop;
  // A signal is the end of the session: quit without asking. Open pickers
  // close first, so the server's workers they hold come back. Made before
  // any other thread, so that none of them takes the signals.
  velmora::app_delegate* delegate_ptr = nullptr;
  std::atomic<velmora::desktop_picker*> picker_ptr{nullptr};
  // A shown alert (the quit question) is closed too: its nested loop would
  // otherwise hold the stop until the user answers.
  velmora::front::gtk_front* desktop_ptr = nullptr;
  auto const stop_in_order = [&loop, &delegate_ptr, &picker_ptr, &desktop_ptr] {
    if (auto* picker = picker_ptr.load()) picker->close_all();
    loop.post([&loop, &delegate_ptr, &desktop_ptr] {
      if (delegate_ptr == nullptr) {
        loop.quit();
        return;
      }
      delegate_ptr->will_shut_down();
      delegate_ptr->terminate();
      if (desktop_ptr != nullptr) desktop_ptr->close_alerts();
    });
  };
  velmora::signal_watch signals(stop_in_order);
  auto started = velmora::begin_launch(cmd);
  if (started.exit_code && !started.handover_failed) return *started.exit_code;
  bool const second_instance = started.handover_failed;

  bool const gui = !cmd.headless && velmora::has_display() && gtk_init_check(nullptr, nullptr);
  auto& cfg = velmora::current_config();
  auto const shell_log = stream_log("Shell", true, "%v");
  auto defaults = velmora::defaults_store::shared();
  // The front the delegate talks to: the tray menu, alerts and about window
  // with a display, log lines and standard error without one.
  velmora::headless_front headless(shell_log);
  // Without a desktop menu the program copies the rows itself whenever they
  // change, so the torrent snapshot still reaches standard output.
  headless.menu.set_change_observer([&headless] { (void)headless.menu.rows(); });
  std::optional<velmora::front::gtk_front> desktop;
  if (gui)
    desktop.emplace(
        velmora::front::gtk_front::options{.resources = velmora::resource_folder_path(),
                                           .identifier = velmora::bundle_info::identifier(),
                                           .app_name = velmora::bundle_info::app_name()},
        defaults, shell_log);
  // The X server going away ends the session as a signal does, so that the
  // torrents are saved (GDK alone would end the process on the spot).
  if (gui) velmora::front::watch_display_loss(stop_in_order, shell_log);
  if (desktop) desktop_ptr = &*desktop;
  // The tutorial's pictures: its manager is made (and its check started) at
  // launch, by the delegate.
  auto tutorial = [&loop]() -> velmora::tutorial_state& {
    return velmora::tutorial::tutorial_manager::shared(loop);
  };
  auto front = desktop ? desktop->front(tutorial) : headless.front;
  front.tutorial = tutorial;
  // Path pickers: GTK dialogs on the loop, or "" without a desktop.
  velmora::desktop_picker picker(gui ? &loop : nullptr, shell_log);
  picker_ptr = &picker;
  velmora::activation_policy policy;

  // Blocking desktop work (xdg-mime, crash scans) and the "helper install"
  // queue run on the pool.
  velmora::thread_pool pool(2);
  velmora::strand helper_install(pool);

  std::optional<velmora::browser_controller> browser;
  std::optional<velmora::notification_handler> notifications;
  std::unique_ptr<velmora::url_session> update_session;
  std::optional<velmora::webui_update_manager> webui_updates;
  std::optional<velmora::app_update_checker> app_updates;
  std::optional<velmora::app_updater> app_engine;
  std::unique_ptr<velmora::helper_updater> helper_updates;
  std::optional<velmora::crash_log_manager> crashes;
  auto const update_log = stream_log("updates", false, "%Y-%m-%d %H:%M:%S.%e velmora[%P] %v");
  auto const log_update = [update_log](std::string const& line) { update_log->info("{}", line); };
  std::string const downloads = velmora::downloads_folder_path();
  std::error_code made;

  if (!second_instance) {
    // A fresh account may have no downloads folder yet: made here (and
    // again before an add saves into it).
    made = velmora::make_default_downloads_folder(downloads);
    browser.emplace(&loop,
                    velmora::browser_controller::options{
                        .page_folder = started.folder,
                        .display = velmora::has_display(),
                        .direct = g_strcmp0(g_getenv("VELMORA_WEBUI_DIRECT_URL"), "1") == 0,
                        .open = {}},
                    shell_log);
    if (desktop) desktop->set_browser(&*browser);
    notifications.emplace(nullptr);
    update_session = std::make_unique<velmora::url_session>();
    webui_updates.emplace(*update_session, velmora::manifest_verifier(), update_log);
    auto const endpoints = velmora::update_endpoints::from_environment();
    app_updates.emplace(endpoints.appcast, 86400, run_after, log_update);
    app_engine.emplace(*app_updates, *update_session, velmora::manifest_verifier(),
                       velmora::current_app_updater_places(),
                       velmora::app_updater_hooks{
                           .post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); },
                           .schedule = run_after,
                           .restart =
                               [&loop, &restart_with](std::string const& executable) {
                                 restart_with = executable;
                                 loop.quit();
                               }},
                       log_update, velmora::preferred_language());
    crashes.emplace(velmora::crash_log_manager::options{
        .folder = velmora::crash::reports_folder(),
        .app_name = velmora::bundle_info::app_name(),
        .service_origin = cfg.crash_service_url,
        .build = velmora::bundle_info::bundle_version(),
        .defaults = &defaults,
        .background = [&pool](std::function<void()> job) { pool.post(std::move(job)); },
        .upload = nullptr,
        .log = nullptr});
  }

  auto post_main = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); };

  velmora::session_manager::services manager_services{
      .downloads = downloads,
      .log_level = cfg.log_level,
      .platform = &velmora::program_platform(),
      .make_core = velmora::make_web_session_core,
      .make_reporter = velmora::make_program_reporter,
      .post_main = post_main,
      .post_background = [&pool](std::function<void()> fn) { pool.post(std::move(fn)); },
      .now = steady_seconds,
      .is_app_running_first_time = [&defaults] { return defaults.is_app_running_first_time(); },
      .align_autostart =
          [](velmora::save_settings_interface& s) { velmora::auto_launcher::verify_auto_start(s); },
      .ensure_auto_start = velmora::auto_launcher::ensure_auto_start,
      .is_default_handler = velmora::default_handler::is_app_default_handler_torrent_and_magnet,
      .make_default_handler =
          velmora::default_handler::set_default_app_for_torrent_extension_and_magnet,
      // A picker holds its caller (a server worker) until the user decides;
      // a quitting program shows none and closes the open ones.
      .pick_path = [&picker](velmora::fs_picker_descriptor const& d) { return picker.pick(d); },
      .list_directory = [](std::string const& path, bool folders,
                           bool files) { return velmora::list_directory(path, folders, files); },
      .list_volumes = [] { return velmora::list_volumes(); }};

  velmora::app_delegate::services delegate_services{
      .defaults = &defaults,
      .policy = &policy,
      .another_instance_running = [second_instance] { return second_instance; },
      .check_webui_updates =
          [&webui_updates] {
            if (webui_updates) webui_updates->check_webui_for_updates();
          },
      .make_main_controller =
          [&](velmora::app_delegate& d) {
            velmora::main_controller::services s{
                .make_session_manager =
                    [&] { return std::make_unique<velmora::session_manager>(manager_services); },
                .make_helper_check = [&](velmora::session_manager& m) -> std::function<void()> {
                  // A development helper (VELMORA_WALLET_HELPER) runs in
                  // place and is never updated.
                  if (g_getenv("VELMORA_WALLET_HELPER") != nullptr) return {};
                  helper_updates = std::make_unique<velmora::helper_updater>(
                      *update_session, velmora::manifest_verifier(), update_log,
                      velmora::helper_update_hooks{
                          .announce =
                              [&m](std::string const& version) {
                                m.new_helper_version_notification("", version);
                              },
                          .ping = [&m](
                                      std::string const& name,
                                      std::string const& action) { m.send_hu_ping(name, action); }},
                      velmora::current_helper_places(), velmora::preferred_language());
                  return [h = helper_updates.get()] { h->check_helper_version_available(); };
                },
                .post_helper_install =
                    [&helper_install](std::function<void()> fn) {
                      helper_install.post(std::move(fn));
                    },
                .post_main = post_main,
                .open_url =
                    [&browser](std::string const& url) {
                      if (browser) browser->open_url(url);
                    },
                .post_notification =
                    [&notifications](std::string const& title, std::string const& message,
                                     std::string const& category, std::string const& label) {
                      if (notifications) notifications->post(title, message, category, label);
                    },
                .clear_notifications =
                    [&notifications] {
                      if (notifications) notifications->clear();
                    },
                .silent_install_and_restart = [&d] { d.silent_install_and_restart(); },
                .set_version_handler =
                    [&app_updates](velmora::main_controller::version_handler h) {
                      if (app_updates) app_updates->set_version_handler(std::move(h));
                    },
                .check_for_updates =
                    [&] {
                      if (app_updates) app_updates->check_for_updates(&*app_engine);
                    },
                .can_accept_file = velmora::default_handler::can_accept_file,
                .set_default_app =
                    [&pool] {
                      // xdg-mime blocks: off the main thread.
                      pool.post([] {
                        velmora::default_handler::
                            set_default_app_for_torrent_extension_and_magnet();
                      });
                      return true;
                    },
                .ensure_auto_start = velmora::auto_launcher::ensure_auto_start,
                .terminate = [&d] { d.terminate(); },
                .toggle_dock_icon = [&d] { d.toggle_dock_icon(); },
                .app_flavor =
                    [] {
                      auto const id = velmora::bundle_info::identifier();
                      auto const dot = id.rfind('.');
                      return dot == std::string::npos ? id : id.substr(dot + 1);
                    },
                // The two tutorial videos are settings of the resources file.
                .tutorial_video_first =
                    velmora::bundle_info::info_string("TutorialVideoURL").value_or(""),
                .tutorial_video_second =
                    velmora::bundle_info::info_string("TutorialVideoURLAlt").value_or(""),
                .open_url_once =
                    [&browser](std::string const& url) {
                      if (browser) browser->open_url(url);
                    }};
            return std::make_unique<velmora::main_controller>(front, std::move(s));
          },
      .app_full_version = velmora::bundle_info::full_version,
      .check_crash_logs =
          [&crashes] {
            if (crashes) crashes->check_for_crash_logs_and_upload();
          },
      .quit_loop = [&loop] { loop.quit(); },
      .print =
          [](std::string const& text) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
          },
      .install_update_if_available =
          [&app_updates] { return app_updates && app_updates->install_update_if_available(); }};
  velmora::app_delegate delegate(front, std::move(delegate_services));
  delegate_ptr = &delegate;

  // The launch's own files reach the delegate before launching finishes;
  // its other texts follow as URL events.
  auto own = velmora::route_items(started.items);
  if (!own.urls.empty()) delegate.open_urls(own.urls);
  loop.post([&delegate, &loop, events = std::move(own.events)] {
    delegate.did_finish_launching();
    if (loop.quitting() || !delegate.has_controller()) return;
    for (auto const& text : events) delegate.handle_get_url(text);
  });

  std::optional<velmora::handover_server> handover;
  std::optional<repeating_timer> periodic;
  std::optional<repeating_timer> core_tick;
  if (!second_instance) {
    // Later launches hand their files and links over from here on; they are
    // delivered on the loop once launching has finished.
    handover.emplace(
        started.folder,
        [&loop, &delegate](std::vector<std::string> handed) {
          loop.post([&delegate, handed = std::move(handed)] {
            if (delegate.has_controller()) deliver(delegate, handed);
          });
        },
        shell_log);
    periodic.emplace(loop, std::chrono::milliseconds(100), [&delegate] {
      if (delegate.has_controller()) delegate.controller().sessions().periodic_timer();
    });
    core_tick.emplace(
        loop, std::chrono::milliseconds(1000),
        [&delegate, &front, tutorial_shown = false]() mutable {
          if (!delegate.has_controller()) return;
          if (auto* core = delegate.controller().sessions().core()) core->tick();
          // The menu's tutorial item follows the pictures once they are there.
          if (!tutorial_shown && front.menu != nullptr && front.tutorial().is_downloaded()) {
            tutorial_shown = true;
            front.menu->contents_changed();
          }
        });
    std::printf("Data folder: %s\nDownloads:   %s\n", velmora::app_support_folder_path().c_str(),
                downloads.c_str());
    if (made)
      std::printf(
          "             (missing and cannot be created: %s; choose another folder when adding)\n",
          made.message().c_str());
    std::printf("Log file:    %s\n", velmora::log_file_path().c_str());
    if (cfg.loopback)
      std::printf("Loopback mode: engine on 127.0.0.1, no DHT, LSD, UPnP, NAT-PMP\n");
    if (gui) std::printf("Desktop:     %s\n", g_getenv("WAYLAND_DISPLAY") ? "Wayland" : "X11");
    if (!velmora::has_display())
      std::printf(
          "The web UI link works only in a browser on this machine (from another one: an SSH "
          "tunnel, see README.md); it is in the private page named below.\n");
    std::fflush(stdout);
  }

  loop.run();

  if (!second_instance) {
    std::printf("Stopping...\n");
    std::fflush(stdout);
  }
  periodic.reset();
  core_tick.reset();
  // The loop has stopped (run_sync callers got "" and later picks answer ""
  // at once), so no picker holds a server worker the server's stop waits for.
  picker.close_all();
  delegate.will_terminate();
  handover.reset();
  if (crashes) crashes->stop();
  // Queued helper and desktop work finishes, then the updaters' fetches end.
  pool.join();
  if (app_engine) app_engine->stop();
  helper_updates.reset();
  update_session.reset();
  delegate_ptr = nullptr;
  picker_ptr = nullptr;
  desktop_ptr = nullptr;
  if (!second_instance) {
    std::printf("Stopped.\n");
    std::fflush(stdout);
  }
  return second_instance ? *started.exit_code : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts (the crash writer's included).
  velmora::limit_allocator_retention();
  auto cmd = velmora::parse_command_line(
      std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  if (!cmd) {
    std::fputs(velmora::usage_text, stderr);
    return 2;
  }
  if (cmd->help) {
    std::fputs(velmora::usage_text, stdout);
    return 0;
  }
  // First of all, so that a crash anywhere later leaves a report.
  velmora::crash::install_crash_writer({.folder = velmora::crash::reports_folder(),
                                        .app_name = velmora::bundle_info::app_name(),
                                        .identifier = velmora::bundle_info::identifier(),
                                        .version = velmora::bundle_info::release_version() + " (" +
                                                   velmora::bundle_info::bundle_version() + ")"});
  try {
    std::string restart_with;
    int const code = run(*cmd, restart_with);
    if (!restart_with.empty()) {
      // The installed update takes over; the instance lock and socket were
      // closed on exec.
      std::vector<std::string> args{restart_with};
      if (cmd->headless) args.emplace_back("--headless");
      std::vector<char*> argv_new;
      argv_new.reserve(args.size() + 1);
      for (auto& a : args) argv_new.push_back(a.data());
      argv_new.push_back(nullptr);
      ::execv(restart_with.c_str(), argv_new.data());
      std::string const why = std::generic_category().message(errno);
      std::fprintf(stderr, "velmora: could not start the update %s: %s\n", restart_with.c_str(),
                   why.c_str());
      return 1;
    }
    return code;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    return 1;
  }
}
