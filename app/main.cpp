// The program: builds the core in the data folder, starts it, runs the main
// loop until SIGINT or SIGTERM, then stops in order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "app/platform/fs_picker.hpp"
#include "app/platform/linux_platform.hpp"
#include "app/shell/session_analytics.hpp"
#include "app/shell/signal_watch.hpp"
#include "core/base/config.hpp"
#include "core/base/main_loop.hpp"
#include "core/paths/downloads_folder.hpp"
#include "core/paths/paths.hpp"
#include "core/session/web_session.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/update/install_time.hpp"

namespace {

// Posts fn to the loop about once a second until destroyed.
class ticker {
 public:
  ticker(velmora::main_loop& loop, std::function<void()> fn)
      : thread_([this, &loop, fn = std::move(fn)] {
          std::unique_lock lock(mutex_);
          while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
            loop.post(fn);
        }) {}
  ~ticker() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The program-wide analytics reporter with its daily legacy ping, then the
// "startup" event and one legacy ping. Without a reporter nothing is sent.
void start_reporting(velmora::session_analytics& view, web_session& core) {
  try {
    auto reporter = std::make_shared<analytics_reporter>(&view, core.get_logger("analytics_reporter"));
    analytics_reporter::set_instance(reporter);
    reporter->configure_periodic(24);
  } catch (std::system_error const& e) {
    core.get_logger("analytics_reporter")->error("Can't create analytics reporter - {}", e.what());
  }
  if (auto r = analytics_reporter::instance()) {
    r->report_event("startup", {{"action", analytics_version_tag() + ".vlweb.process_startup"}},
                    analytics_event_flags);
    r->report_cfu();
  }
}

// The last reports before the core goes: session statistics, a legacy ping,
// "shutdown"; then everything queued is sent and reporting ends.
void stop_reporting(web_session& core) {
  core.report_session_stats();
  if (auto r = analytics_reporter::instance()) {
    r->report_cfu();
    r->report_event("shutdown", {{"action", analytics_version_tag() + ".vlweb.process_shutdown"}},
                    analytics_event_flags);
    r->flush();
    r->stop();
  }
}

int run() {
  velmora::main_loop loop;
  velmora::signal_watch signals([&loop] { loop.quit(); });

  auto& cfg = velmora::current_config();
  std::string const data = app_support_folder_path();
  std::string const downloads = downloads_folder_path();
  // A fresh account may have no downloads folder yet: made here (and again
  // before an add saves into it).
  std::error_code const made = velmora::make_default_downloads_folder(downloads);

  linux_platform platform;
  auto core = std::make_unique<web_session>(downloads, &platform, nullptr, cfg.log_level);
  velmora::session_analytics analytics_view(*core);
  start_reporting(analytics_view, *core);
  core->start();

  // The engine calls this on its network thread; only post from here.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  web_session* raw = core.get();
  core->engine().set_alert_notify([&loop, alive, raw] {
    if (alive->load()) loop.post([alive, raw] {
      if (alive->load()) raw->process_alerts();
    });
  });
  try {
    velmora::reminders::ensure_install_time(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), core->store());
  } catch (std::exception const& e) {
    core->get_logger("vlweb")->error("failed to set installation time: {}", e.what());
  }
  if (auto r = analytics_reporter::instance(); r && !core->is_server_running())
    r->report_ga_event(0, "vlweb_startup", "start_server", "vlweb_startup", 1);

  std::printf("Data folder: %s\nDownloads:   %s\n", data.c_str(), downloads.c_str());
  if (made)
    std::printf("             (missing and cannot be created: %s; choose another folder when adding)\n",
                made.message().c_str());
  std::printf("Log file:    %s\n", log_file_path().c_str());
  // The one working address (with the local login) is printed last, by the
  // launcher below.
  if (!core->is_server_running()) std::printf("Web UI:      not running (no free port)\n");
  if (cfg.loopback) std::printf("Loopback mode: engine on 127.0.0.1, no DHT, LSD, UPnP, NAT-PMP\n");
  std::fflush(stdout);
  // As the shell does at start: with a desktop the browser opens the web UI;
  // either way its address is printed.
  if (core->is_server_running()) core->launch_web_ui(false, false, "");

  {
    ticker tick(loop, [raw, alive] {
      if (alive->load()) raw->tick();
    });
    loop.run();
  }

  std::printf("Stopping...\n");
  std::fflush(stdout);
  // An open file picker holds a server worker: close it before the stop.
  velmora::close_file_pickers();
  stop_reporting(*core);
  alive->store(false);
  core->engine().set_alert_notify([] {});
  core.reset();  // stops in order
  std::printf("Stopped.\n");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: %s\n", e.what());
    return 1;
  }
}
