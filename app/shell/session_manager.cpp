#include "app/shell/session_manager.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <glib.h>

#include "app/platform/platformapi.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/update/install_time.hpp"

namespace velmora {
namespace {

constexpr char const* product = "vlweb";
constexpr char const* startup_string = "vlweb_startup";
// How the program is updated, as the "update" event names it.
constexpr char const* upgrade_mode = "linux_package";

class program_reporter final : public shell_reporter {
 public:
  explicit program_reporter(std::shared_ptr<analytics_reporter> r) : r_(std::move(r)) {}
  void report_event(std::string const& name, nlohmann::json const& body) override {
    r_->report_event(name, body, analytics_event_flags);
  }
  void report_ga_event(int kind, std::string const& category, std::string const& action,
                       std::string const& label, int value) override {
    r_->report_ga_event(kind, category, action, label, value);
  }
  void report_cfu() override { r_->report_cfu(); }
  void flush() override { r_->flush(); }
  void stop() override {
    r_->stop();
    r_->wait_until_sent();
  }

 private:
  std::shared_ptr<analytics_reporter> r_;
};

// A file URL's path; nothing for other text.
std::optional<std::string> file_url_path(std::string const& url) {
  if (url.rfind("file:", 0) != 0) return std::nullopt;
  gchar* path = g_filename_from_uri(url.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::string out(path);
  g_free(path);
  return out;
}

}  // namespace

std::shared_ptr<shell_reporter> make_program_reporter(session_core& core) {
  auto reporter = std::make_shared<analytics_reporter>(&core.analytics(),
                                                       core.get_logger("analytics_reporter"));
  analytics_reporter::set_instance(reporter);
  reporter->configure_periodic(24);
  return std::make_shared<program_reporter>(std::move(reporter));
}

// What the snapshot keeps of a torrent. The refresh keeps these rows, not
// their JSON document: with 10,000 torrents the document took about 4.4 MiB
// held and as much again built every 1.5 s on a background thread, whose
// malloc arena kept it; the document is made when a menu asks for it.
struct shell_snapshot_row {
  std::string name;
  int rate = 0;  // total download rate while downloading, else total upload rate
  bool downloading = false;
  bool paused = false;
  bool queued = false;
  friend bool operator==(shell_snapshot_row const&, shell_snapshot_row const&) = default;
};

namespace {

// Appends the row of a downloading or seeding torrent; others have none.
void add_snapshot_row(std::vector<shell_snapshot_row>& rows, lt::torrent_status const& st) {
  bool const down = st.state == lt::torrent_status::downloading;
  if (!down && st.state != lt::torrent_status::finished && st.state != lt::torrent_status::seeding)
    return;
  bool const paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
  bool const managed = static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
  rows.push_back({.name = st.name.empty() ? torrent_key_hex(st.info_hashes) : st.name,
                  .rate = down ? st.download_rate : st.upload_rate,
                  .downloading = down,
                  .paused = paused && !managed,
                  .queued = paused && managed});
}

// Puts the downloading rows first, each part in its order: the order in which
// the snapshot shows them, so that two lists of rows are equal exactly when
// their snapshots are.
void order_snapshot_rows(std::vector<shell_snapshot_row>& rows) {
  std::stable_partition(rows.begin(), rows.end(), [](auto const& r) { return r.downloading; });
}

// The snapshot of the rows. Each row is made in place with its keys in the
// order the object keeps them, so each goes in at its end.
nlohmann::json snapshot_of_rows(std::vector<shell_snapshot_row> const& rows) {
  nlohmann::json::array_t downloading, seeding;
  auto const down = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](auto const& r) { return r.downloading; }));
  downloading.reserve(down);
  seeding.reserve(rows.size() - down);
  for (auto const& r : rows) {
    nlohmann::json::object_t row;
    row.emplace_hint(row.end(), "name", r.name);
    row.emplace_hint(row.end(), "paused", r.paused);
    row.emplace_hint(row.end(), "queued", r.queued);
    row.emplace_hint(row.end(), "speed", std::to_string(r.rate));
    (r.downloading ? downloading : seeding).emplace_back(std::move(row));
  }
  nlohmann::json::object_t out;
  out.emplace_hint(out.end(), "downloading", std::move(downloading));
  out.emplace_hint(out.end(), "seeding", std::move(seeding));
  return out;
}

// The rows of the core's torrents. Only the few fields they show are copied
// while the core's list is held.
std::vector<shell_snapshot_row> snapshot_rows_of_core(session_core& c) {
  std::vector<shell_snapshot_row> rows;
  c.visit_torrents([&rows](lt::torrent_status const& st) { add_snapshot_row(rows, st); });
  order_snapshot_rows(rows);
  return rows;
}

}  // namespace

nlohmann::json torrent_snapshot(std::vector<lt::torrent_status> const& list) {
  std::vector<shell_snapshot_row> rows;
  rows.reserve(list.size());
  for (auto const& st : list) add_snapshot_row(rows, st);
  return snapshot_of_rows(rows);
}

struct session_manager::state {
  explicit state(services s) : svc(std::move(s)) {}

  services svc;
  // Set at construction, before any other thread runs; never replaced.
  std::shared_ptr<shell_reporter> reporter;
  std::shared_ptr<spdlog::logger> log;  // "vlweb"

  mutable std::mutex mutex;  // guards core, leases and snapshot
  std::condition_variable leases_gone;
  std::unique_ptr<session_core> core;
  int leases = 0;  // background users of core (snapshot, helper version)
  std::vector<shell_snapshot_row> snapshot;
  std::mutex refresh_mutex;  // one refresh at a time, in order

  // Cleared first by clean_up: the engine's alert signal posts nothing after.
  std::shared_ptr<std::atomic<bool>> pumping = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex handler_mutex;  // guards the five handlers
  std::function<void(std::string const&, std::string const&, std::string const&,
                     std::string const&)>
      notify;
  std::function<void()> remove_notifications;
  std::function<void()> restart;
  std::function<void()> snapshot_changed;
  std::function<void(std::string const&)> url_handler;

  // When the login-item check and the refresh last ran (main thread);
  // never at first, so the first tick runs both.
  double auto_start_time = -std::numeric_limits<double>::infinity();
  double torrent_time = -std::numeric_limits<double>::infinity();
  // Cleared when the manager goes: the platform callbacks do nothing after.
  std::atomic<bool> alive{true};

  // Runs fn with the core from a background thread, holding a lease that
  // clean_up waits for; false when there is no core. No lock is held while
  // fn runs (the core's calls wait on the network thread).
  template <class F>
  bool with_core(F&& fn) {
    session_core* c = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!core) return false;
      c = core.get();
      ++leases;
    }
    struct release {
      state& s;
      ~release() {
        std::lock_guard lock(s.mutex);
        if (--s.leases == 0) s.leases_gone.notify_all();
      }
    } r{*this};
    fn(*c);
    return true;
  }

  // Moves the core out once no background job uses it.
  std::unique_ptr<session_core> take_core() {
    std::unique_lock lock(mutex);
    leases_gone.wait(lock, [&] { return leases == 0; });
    return std::move(core);
  }

  void open_url(std::string const& url) {
    std::function<void(std::string const&)> h;
    {
      std::lock_guard lock(handler_mutex);
      h = url_handler;
    }
    if (h) h(url);
    if (reporter) reporter->report_ga_event(0, "browser_url", "launch", url, 0);
  }
};

session_manager::session_manager(services s) : state_(std::make_shared<state>(std::move(s))) {
  auto& st = *state_;
  // The core, with the program's platform services.
  st.core = st.svc.make_core(st.svc.downloads, st.svc.platform, st.svc.log_level);
  st.log = st.core->get_logger(product);
  listen_for_callbacks();
  if (st.svc.make_reporter) {
    try {
      st.reporter = st.svc.make_reporter(*st.core);
    } catch (std::system_error const& e) {
      st.core->get_logger("analytics_reporter")
          ->error("Can't create analytics reporter - {}", e.what());
    }
  }
  if (st.reporter) {
    st.reporter->report_event("startup",
                              {{"action", analytics_version_tag() + ".vlweb.process_startup"}});
    st.reporter->report_cfu();
  }
  if (st.svc.is_app_running_first_time && st.svc.is_app_running_first_time()) {
    if (st.reporter)
      st.reporter->report_event("first_run",
                                {{"action", analytics_version_tag() + ".vlweb.first_run"}});
    st.core->settings().set_int("autostart", 1);
  }
  update_torrent_infos();
}

session_manager::~session_manager() {
  state_->alive = false;
  if (state_->svc.platform != nullptr) state_->svc.platform->clear_notifications();
  // A core left by an owner that never cleaned up goes here, on this
  // thread, once no background job uses it.
  state_->pumping->store(false);
  auto left = state_->take_core();
  left.reset();
}

void session_manager::set_notification_handler(
    std::function<void(std::string const&, std::string const&, std::string const&,
                       std::string const&)>
        h) {
  std::lock_guard lock(state_->handler_mutex);
  state_->notify = std::move(h);
}
void session_manager::set_notification_removal_handler(std::function<void()> h) {
  std::lock_guard lock(state_->handler_mutex);
  state_->remove_notifications = std::move(h);
}
void session_manager::set_sw_update_restart_handler(std::function<void()> h) {
  std::lock_guard lock(state_->handler_mutex);
  state_->restart = std::move(h);
}
void session_manager::set_snapshot_observer(std::function<void()> h) {
  std::lock_guard lock(state_->handler_mutex);
  state_->snapshot_changed = std::move(h);
}

void session_manager::listen_for_callbacks() {
  auto* p = state_->svc.platform;
  if (p == nullptr) return;
  std::weak_ptr<state> weak = state_;
  auto const& svc = state_->svc;
  p->set_on_generate_uuid([] { return random_uuid_hex(); });
  p->set_on_open_url([weak](std::wstring const& url) {
    if (auto s = weak.lock(); s && s->alive) s->open_url(wide_to_utf8(url));
  });
  p->set_on_set_autostart([f = svc.ensure_auto_start](bool on) {
    if (f) f(on);
  });
  p->set_on_notify([weak](std::string const& title, std::string const& message,
                          std::string const& category, std::string const& label) {
    auto s = weak.lock();
    if (!s || !s->alive) return;
    std::unique_lock lock(s->handler_mutex);
    auto h = s->notify;
    lock.unlock();
    if (h) h(title, message, category, label);
  });
  p->set_on_clear_notifications([weak] {
    auto s = weak.lock();
    if (!s || !s->alive) return;
    std::unique_lock lock(s->handler_mutex);
    auto h = s->remove_notifications;
    lock.unlock();
    if (h) h();
  });
  p->set_on_restart_for_update([weak] {
    auto s = weak.lock();
    if (!s || !s->alive) return;
    std::unique_lock lock(s->handler_mutex);
    auto h = s->restart;
    lock.unlock();
    if (h) h();
  });
  p->set_on_is_default_handler([f = svc.is_default_handler] { return f ? f() : false; });
  p->set_on_make_default_handler([f = svc.make_default_handler] { return f ? f() : false; });
  p->set_on_pick_path(
      [f = svc.pick_path](fs_picker_descriptor d) { return f ? f(std::move(d)) : std::string(); });
  p->set_on_list_directory(
      [f = svc.list_directory](std::string const& path, bool folders, bool files) {
        return f ? f(path, folders, files) : std::vector<browser_record>{};
      });
  p->set_on_list_volumes(
      [f = svc.list_volumes] { return f ? f() : std::vector<browser_record>{}; });
}

void session_manager::start(std::function<void(std::string const&)> url_handler) {
  auto& st = *state_;
  {
    std::lock_guard lock(st.handler_mutex);
    st.url_handler = std::move(url_handler);
  }
  if (!st.core) return;
  auto& core = *st.core;
  core.start();
  bool const running = core.is_server_running();
  if (st.reporter && !running)
    st.reporter->report_ga_event(0, startup_string, "start_server", startup_string, 1);
  if (!running) st.log->critical("failed to start web server");
  // The engine signals on its network thread: only a post from there, and
  // none once clean_up began. The job finds the core or nothing.
  st.pumping->store(true);
  std::weak_ptr<state> weak = state_;
  core.set_alert_notify([pumping = st.pumping, post = st.svc.post_main, weak] {
    if (!pumping->load()) return;
    post([weak] {
      auto s = weak.lock();
      if (s && s->core) s->core->process_alerts();
    });
  });
  try {
    reminders::ensure_install_time(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), core.store());
  } catch (std::exception const& e) {
    st.log->error("failed to set installation time: {}", e.what());
  }
}

void session_manager::periodic_timer() {
  auto& st = *state_;
  double const now = st.svc.now();
  if (now - st.auto_start_time >= 1.0) {
    verify_auto_start();
    st.auto_start_time = now;
  }
  if (now - st.torrent_time >= 1.5) {
    update_torrent_infos();
    st.torrent_time = now;
  }
}

void session_manager::verify_auto_start() {
  if (state_->core && state_->svc.align_autostart)
    state_->svc.align_autostart(state_->core->settings());
}

void session_manager::update_torrent_infos() {
  if (!state_->core || !state_->svc.post_background) return;
  state_->svc.post_background([s = state_] {
    std::lock_guard one(s->refresh_mutex);
    std::vector<shell_snapshot_row> fresh;
    if (!s->with_core([&](session_core& c) { fresh = snapshot_rows_of_core(c); })) return;
    bool changed = false;
    {
      std::lock_guard lock(s->mutex);
      changed = fresh != s->snapshot;
      s->snapshot = std::move(fresh);
    }
    if (!changed) return;
    std::unique_lock lock(s->handler_mutex);
    auto h = s->snapshot_changed;
    lock.unlock();
    if (h) s->svc.post_main(std::move(h));
  });
}

nlohmann::json session_manager::torrent_info() const {
  std::vector<shell_snapshot_row> rows;
  {
    std::lock_guard lock(state_->mutex);
    rows = state_->snapshot;
  }
  return snapshot_of_rows(rows);
}

nlohmann::json session_manager::build_torrent_info() {
  std::vector<shell_snapshot_row> rows;
  state_->with_core([&](session_core& c) { rows = snapshot_rows_of_core(c); });
  return snapshot_of_rows(rows);
}

bool session_manager::ui_running() { return state_->core && state_->core->is_ui_running(); }

void session_manager::launch_ui() {
  if (state_->core) state_->core->launch_web_ui(false, false, "");
}

void session_manager::set_local_api_user(std::string const& name) {
  if (state_->core) (void)state_->core->get_local_api_user(name);
}

void session_manager::start_wallet() {
  if (state_->core) state_->core->launch_wallet();
}

void session_manager::stop_wallet() {
  if (state_->core) state_->core->stop_wallet();
}

void session_manager::add_file(std::string const& text) {
  if (state_->core) state_->core->add_torrent_url(text);
}

void session_manager::add_files(std::vector<std::string> const& urls) {
  for (auto const& url : urls) {
    if (auto path = file_url_path(url))
      add_file(*path);
    else
      add_file(url);
  }
}

void session_manager::open_url(std::string const& url) { state_->open_url(url); }

void session_manager::new_version_notification(std::string const&, std::string const& version) {
  if (state_->core) state_->core->on_update_row("client", version);
}

void session_manager::new_helper_version_notification(std::string const&,
                                                      std::string const& version) {
  if (!state_->core) return;
  // On the network thread; the job finds the core (under a lease that
  // clean_up waits for) or nothing.
  state_->core->post_to_network([s = state_, version] {
    s->with_core([&](session_core& c) { c.on_update_row("helper", version); });
  });
}

void session_manager::send_su_ping(std::string const& from, std::string const& to) {
  if (!state_->reporter) return;
  std::string const mode(upgrade_mode);
  state_->reporter->report_event("update", {{"from_version", from},
                                            {"to_version", to},
                                            {"upgrade_mode", mode},
                                            {"action", mode + ".ok"}});
}

void session_manager::send_hu_ping(std::string const& name, std::string const& action) {
  if (state_->reporter) state_->reporter->report_event(name, {{"action", action}});
}

void session_manager::clean_up() {
  auto& st = *state_;
  st.pumping->store(false);
  if (!st.core) return;
  if (st.reporter) {
    st.core->report_session_stats();
    st.reporter->report_cfu();
    st.reporter->report_event("shutdown",
                              {{"action", analytics_version_tag() + ".vlweb.process_shutdown"}});
    st.reporter->flush();
    st.reporter->stop();
  }
  st.log->info("exiting application");
  auto gone = st.take_core();
  gone.reset();
}

bool session_manager::has_core() const {
  std::lock_guard lock(state_->mutex);
  return state_->core != nullptr;
}

session_core* session_manager::core() { return state_->core.get(); }

}  // namespace velmora
