/*
 * Puts one web_session behind the session_core interface, so that the shell can work without
 * knowing the concrete class. Calls are forwarded directly to the session or to its engine,
 * history or web UI, on the caller's thread; only post_to_network moves work elsewhere. The
 * factory creates the object, and real_session leads back to the concrete session for code that
 * needs it.
 */
#include <boost/asio/post.hpp>

#include "app/platform/update_platform.hpp"
#include "app/session/web_session.hpp"
#include "app/shell/session_analytics.hpp"
#include "app/shell/session_core.hpp"

namespace velmora {
namespace {

class web_session_core final : public session_core {
 public:
  web_session_core(std::string const& downloads, platform_api* platform, int log_level)
      : core_(downloads, platform, &program_update_platform(), log_level), analytics_(core_) {}
  ~web_session_core() override {
    // The engine may still signal while the core stops: nothing is posted.
    core_.engine().set_alert_notify([] {});
  }

  bool start() override { return core_.start(); }
  bool is_server_running() override { return core_.is_server_running(); }
  void process_alerts() override { core_.process_alerts(); }
  void set_alert_notify(std::function<void()> fn) override { core_.engine().set_alert_notify(fn); }
  std::vector<lt::torrent_status> torrent_list() override { return core_.get_torrent_list(); }
  // Passes on what the history's visit_updated yields, whereas torrent_list above asks the session
  // for its list.
  void visit_torrents(std::function<void(lt::torrent_status const&)> const& fn) override {
    core_.history().visit_updated(fn);
  }
  void launch_web_ui(bool only_if_not_running, bool first_run, std::string const& media) override {
    core_.launch_web_ui(only_if_not_running, first_run, media);
  }
  bool is_ui_running() override { return core_.webui().is_ui_running(); }
  void add_torrent_url(std::string const& text) override { core_.add_torrent_url(text); }
  void launch_wallet() override { core_.launch_wallet(); }
  void stop_wallet() override { core_.stop_wallet(); }
  void report_session_stats() override { core_.report_session_stats(); }
  void on_update_row(std::string const& name, std::string const& version) override {
    core_.on_update_row(name, version, false);
  }
  std::pair<std::string, std::string> get_local_api_user(std::string const& name) override {
    return core_.get_local_api_user(name);
  }
  void post_to_network(std::function<void()> fn) override {
    // post never runs fn inside this call; it is queued for whichever thread runs the session's
    // io_context, so fn must keep alive whatever it uses until then.
    boost::asio::post(core_.get_io_context(), std::move(fn));
  }
  void tick() override { core_.tick(); }
  std::shared_ptr<spdlog::logger> get_logger(std::string const& name) override {
    return core_.get_logger(name);
  }
  save_settings_interface& settings() override { return core_.settings(); }
  general_store_interface& store() override { return core_.store(); }
  analytics_session& analytics() override { return analytics_; }

  web_session& real() { return core_; }

 private:
  // The order of these two members matters: analytics_ is built from core_, so core_ must be
  // constructed first and destroyed last.
  web_session core_;
  session_analytics analytics_;
};

}  // namespace

std::unique_ptr<session_core> make_web_session_core(std::string const& downloads,
                                                    platform_api* platform, int log_level) {
  return std::make_unique<web_session_core>(downloads, platform, log_level);
}

// Returns null when core is some other implementation of session_core, so callers must test it.
// The pointer is not owning and is valid only as long as core lives.
web_session* real_session(session_core& core) {
  auto* c = dynamic_cast<web_session_core*>(&core);
  return c ? &c->real() : nullptr;
}

}  // namespace velmora
