// The program: one instance per user. A later launch hands its files and
// links to the running one and exits. The running one builds the core in the
// data folder, starts it, runs the GLib main loop until SIGINT, SIGTERM or
// SIGHUP, then stops in order.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/post.hpp>
#include <glib.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <gtk/gtk.h>

#include "app/crash/crash_log_manager.hpp"
#include "app/crash/crash_report.hpp"
#include "app/crash/crash_writer.hpp"
#include "app/platform/fs_picker.hpp"
#include "app/update/app_update_checker.hpp"
#include "app/update/app_updater.hpp"
#include "app/platform/linux_platform.hpp"
#include "app/platform/update_platform.hpp"
#include "app/shell/auto_launcher.hpp"
#include "app/shell/browser_controller.hpp"
#include "app/shell/bundle_info.hpp"
#include "app/shell/default_handler.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "app/shell/helper_updater.hpp"
#include "app/shell/handover_message.hpp"
#include "app/shell/launch.hpp"
#include "app/shell/notification_handler.hpp"
#include "app/shell/session_analytics.hpp"
#include "app/shell/signal_watch.hpp"
#include "app/shell/start_records.hpp"
#include "app/shell/webui_update_manager.hpp"
#include "app/shell/work_queues.hpp"
#include "core/base/config.hpp"
#include "core/paths/downloads_folder.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/platform_info.hpp"
#include "app/session/web_session.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/update/install_time.hpp"
#include "telemetry/update/update_endpoints.hpp"

namespace {

// Calls fn on the loop about once a second while it exists.
class ticker {
 public:
  ticker(velmora::glib_main_loop& loop, std::function<void()> fn)
      : loop_(loop), fn_(std::move(fn)), id_(g_timeout_add_seconds(1, &ticker::fire, this)) {}
  ~ticker() { g_source_remove(id_); }
  ticker(ticker const&) = delete;
  ticker& operator=(ticker const&) = delete;

 private:
  static gboolean fire(gpointer self) {
    auto* t = static_cast<ticker*>(self);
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
      [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
}

// Opens what a launch named: files and links are added, an empty list opens
// the web UI (a later plain launch shows the running program).
void open_items(velmora::web_session& core, std::vector<std::string> const& items) {
  if (items.empty()) {
    core.launch_web_ui(false, false, "");
    return;
  }
  for (auto const& item : items) {
    if (auto what = velmora::item_to_open(item)) core.add_torrent_url(*what);
  }
}

// The program-wide analytics reporter with its daily legacy ping, then the
// "startup" event and one legacy ping. Without a reporter nothing is sent.
void start_reporting(velmora::session_analytics& view, velmora::web_session& core) {
  using velmora::analytics_reporter;
  try {
    auto reporter =
        std::make_shared<analytics_reporter>(&view, core.get_logger("analytics_reporter"));
    analytics_reporter::set_instance(reporter);
    reporter->configure_periodic(24);
  } catch (std::system_error const& e) {
    core.get_logger("analytics_reporter")->error("Can't create analytics reporter - {}", e.what());
  }
  if (auto r = analytics_reporter::instance()) {
    r->report_event("startup",
                    {{"action", velmora::analytics_version_tag() + ".vlweb.process_startup"}},
                    velmora::analytics_event_flags);
    r->report_cfu();
  }
}

// The last reports before the core goes: session statistics, a legacy ping,
// "shutdown"; then everything queued is sent and reporting ends.
void stop_reporting(velmora::web_session& core) {
  core.report_session_stats();
  if (auto r = velmora::analytics_reporter::instance()) {
    r->report_cfu();
    r->report_event("shutdown",
                    {{"action", velmora::analytics_version_tag() + ".vlweb.process_shutdown"}},
                    velmora::analytics_event_flags);
    r->flush();
    r->stop();
  }
}

// The updaters' lines go to the system log, stderr here.
std::shared_ptr<spdlog::logger> updates_log() {
  auto log = std::make_shared<spdlog::logger>("updates",
                                              std::make_shared<spdlog::sinks::stderr_sink_mt>());
  log->set_pattern("%Y-%m-%d %H:%M:%S.%e velmora[%P] %v");
  return log;
}

int run(velmora::command_line const& cmd, std::string& restart_with) {
  velmora::glib_main_loop loop;
  velmora::signal_watch signals([&loop] { loop.quit(); });

  auto started = velmora::begin_launch(cmd);
  // A launch that could not hand over quits as a second instance does: the
  // first-run flag is cleared. One that handed over only delivered what the
  // desktop opened, and keeps it.
  if (started.handover_failed) velmora::defaults_store::shared().update_settings_for_app_terminate();
  if (started.exit_code) return *started.exit_code;
  auto const& folder = started.folder;
  auto& items = started.items;

  bool const gui = !cmd.headless && velmora::has_display() && gtk_init_check(nullptr, nullptr);

  auto& cfg = velmora::current_config();
  std::string const data = velmora::app_support_folder_path();
  std::string const downloads = velmora::downloads_folder_path();
  // A fresh account may have no downloads folder yet: made here (and again
  // before an add saves into it).
  std::error_code const made = velmora::make_default_downloads_folder(downloads);

  // The shell's services; blocking desktop work (xdg-mime) runs on the pool.
  velmora::thread_pool pool(2);
  velmora::browser_controller browser(
      &loop,
      {.page_folder = folder,
       .display = velmora::has_display(),
       .direct = g_strcmp0(g_getenv("VELMORA_WEBUI_DIRECT_URL"), "1") == 0,
       .open = {}});
  velmora::notification_handler notifications(nullptr);
  velmora::linux_platform platform;
  platform.set_shell_services(&browser, &notifications);
  // The updaters' fetches; they end (unfinished ones dropped) before the
  // core goes. A package downloaded at an earlier launch becomes the web UI
  // before the core serves it.
  auto const update_log = updates_log();
  auto update_session = std::make_unique<velmora::url_session>();
  velmora::webui_update_manager webui_updates(*update_session, velmora::manifest_verifier(),
                                              update_log);
  webui_updates.check_webui_for_updates();
  // The program's own updates: the development overrides apply before
  // anything reads the version; checks start once the core is there.
  auto const endpoints = velmora::update_endpoints::from_environment();
  auto const log_update = [update_log](std::string const& line) { update_log->info("{}", line); };
  velmora::app_update_checker app_updates(endpoints.appcast, 86400, run_after, log_update);
  velmora::app_updater app_engine(
      app_updates, *update_session, velmora::manifest_verifier(),
      velmora::current_app_updater_places(),
      {.post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); },
       .schedule = run_after,
       .restart =
           [&loop, &restart_with](std::string const& executable) {
             restart_with = executable;
             loop.quit();
           }},
      log_update, velmora::preferred_language());
  // A restart for an update from the web UI: the install goes ahead only
  // when a verified update is ready.
  platform.set_restart_for_update([&loop, &app_updates] {
    loop.post([&app_updates] { app_updates.install_update_if_available(); });
  });
  auto core = std::make_unique<velmora::web_session>(
      downloads, &platform, &velmora::program_update_platform(), cfg.log_level);
  velmora::session_analytics analytics_view(*core);
  start_reporting(analytics_view, *core);
  auto defaults = velmora::defaults_store::shared(core->get_logger("Shell"));
  bool const first_run = defaults.is_app_running_first_time();
  if (first_run) velmora::record_first_run(core->settings());
  core->start();
  // The wallet helper starts (or stays off) as its settings decide; a staged
  // helper is installed first.
  core->launch_wallet();

  // Once per launch, on the "helper install" strand: a newer signed wallet
  // helper is staged and announced to the core as a "helper" row, which has
  // the wallet launch install it. A development helper
  // (VELMORA_WALLET_HELPER) runs in place and is never updated.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  velmora::web_session* raw = core.get();
  velmora::strand helper_install(pool);
  auto& io = core->get_io_context();
  velmora::helper_updater helper_updates(
      *update_session, velmora::manifest_verifier(), update_log,
      {.announce =
           [&io, alive, raw](std::string const& version) {
             boost::asio::post(io, [alive, raw, version] {
               if (alive->load()) raw->on_update_row("helper", version, false);
             });
           },
       .ping =
           [&io, alive](std::string const& name, std::string const& action) {
             boost::asio::post(io, [alive, name, action] {
               if (auto r = velmora::analytics_reporter::instance(); r && alive->load())
                 r->report_event(name, {{"action", action}}, velmora::analytics_event_flags);
             });
           }},
      velmora::current_helper_places(), velmora::preferred_language());
  if (g_getenv("VELMORA_WALLET_HELPER") == nullptr)
    helper_install.post([&helper_updates] { helper_updates.check_helper_version_available(); });
  // A verified newer release shows in the web UI's update row.
  app_updates.set_version_handler([&io, alive, raw](std::string const&, std::string const& version) {
    boost::asio::post(io, [alive, raw, version] {
      if (alive->load()) raw->on_update_row("client", version, false);
    });
  });
  app_updates.check_for_updates(&app_engine);

  // The engine calls this on its network thread; only post from here.
  core->engine().set_alert_notify([&loop, alive, raw] {
    if (alive->load()) loop.post([alive, raw] {
      if (alive->load()) raw->process_alerts();
    });
  });
  // The running version is recorded (an "update" event when it changed);
  // until the first orderly quit every start counts as the first and
  // registers the handler and the login item again. Later starts take the
  // "autostart" setting from the autostart entry.
  velmora::record_running_version(defaults, velmora::bundle_info::full_version());
  if (first_run) {
    // The login item was turned on with the "autostart" setting above, on
    // this thread; turning it on again from the pool could undo a choice made
    // in the web UI meanwhile.
    pool.post([] { velmora::default_handler::set_default_app_for_torrent_extension_and_magnet(); });
  } else {
    velmora::auto_launcher::verify_auto_start(core->settings());
  }
  try {
    velmora::reminders::ensure_install_time(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), core->store());
  } catch (std::exception const& e) {
    core->get_logger("vlweb")->error("failed to set installation time: {}", e.what());
  }
  if (auto r = velmora::analytics_reporter::instance(); r && !core->is_server_running())
    r->report_ga_event(0, "vlweb_startup", "start_server", "vlweb_startup", 1);
  // Reports of earlier crashes go out in the background.
  velmora::crash_log_manager crashes(
      {.folder = velmora::crash::reports_folder(),
       .app_name = velmora::bundle_info::app_name(),
       .service_origin = cfg.crash_service_url,
       .build = velmora::bundle_info::bundle_version(),
       .defaults = &defaults,
       .background = [&pool](std::function<void()> job) { pool.post(std::move(job)); },
       .upload = nullptr,
       .log = nullptr});
  crashes.check_for_crash_logs_and_upload();

  std::printf("Data folder: %s\nDownloads:   %s\n", data.c_str(), downloads.c_str());
  if (made)
    std::printf("             (missing and cannot be created: %s; choose another folder when adding)\n",
                made.message().c_str());
  std::printf("Log file:    %s\n", velmora::log_file_path().c_str());
  // The one working address (with the local login) is printed last, by the
  // launcher below.
  if (!core->is_server_running()) std::printf("Web UI:      not running (no free port)\n");
  if (cfg.loopback) std::printf("Loopback mode: engine on 127.0.0.1, no DHT, LSD, UPnP, NAT-PMP\n");
  if (gui) std::printf("Desktop:     %s\n", g_getenv("WAYLAND_DISPLAY") ? "Wayland" : "X11");
  std::fflush(stdout);

  {
    // Later launches hand their files and links over from here on; they run
    // on the loop, so only once the core is there.
    velmora::handover_server handover(
        folder,
        [&loop, alive, raw](std::vector<std::string> handed) {
          loop.post([alive, raw, handed = std::move(handed)] {
            if (alive->load()) open_items(*raw, handed);
          });
        },
        core->get_logger("Shell"));
    // As the shell does at start: with a desktop the browser opens the web
    // UI; either way its address is printed.
    if (core->is_server_running()) core->launch_web_ui(false, false, "");
    loop.post([alive, raw, own = std::move(items)] {
      if (alive->load() && !own.empty()) open_items(*raw, own);
    });
    ticker tick(loop, [raw, alive] {
      if (!alive->load()) return;
      velmora::auto_launcher::verify_auto_start(raw->settings());
      raw->tick();
    });
    loop.run();
  }

  std::printf("Stopping...\n");
  std::fflush(stdout);
  // An open file picker holds a server worker: close it before the stop.
  velmora::close_file_pickers();
  stop_reporting(*core);
  crashes.stop();
  alive->store(false);
  // Queued helper work finishes, then the updaters' fetches end, before the
  // core (whose io_context they post to) goes.
  pool.join();
  app_engine.stop();
  update_session.reset();
  core->engine().set_alert_notify([] {});
  core.reset();  // stops in order
  pool.join();
  defaults.update_settings_for_app_terminate();
  std::printf("Stopped.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  velmora::crash::install_crash_writer(
      {.folder = velmora::crash::reports_folder(),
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
      for (auto& a : args) argv_new.push_back(a.data());
      argv_new.push_back(nullptr);
      ::execv(restart_with.c_str(), argv_new.data());
      std::fprintf(stderr, "velmora: could not start the update %s: %s\n", restart_with.c_str(),
                   std::strerror(errno));
      return 1;
    }
    return code;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    return 1;
  }
}
