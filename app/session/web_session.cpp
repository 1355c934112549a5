#include "app/session/web_session.hpp"
#include "core/base/version.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session_params.hpp>
#include <openssl/crypto.h>

#include "core/base/atomic_file.hpp"
#include "core/base/config.hpp"
#include "core/engine/engine_adapter.hpp"
#include "core/paths/localisation.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/platform_info.hpp"
#include "core/base/exception_hook.hpp"
#include "app/session/ffmpeg_log.hpp"
#include "telemetry/update/check_for_update.hpp"

namespace velmora {

namespace {

constexpr std::uint32_t client_version_number = (version::major << 25) + (version::minor << 21) +
                                                (version::patch << 16) + version::build_number;
constexpr int stats_reset_version = 0x2480000;
constexpr std::size_t max_session_state_size = 10000000;

lt::session_params engine_params() {
  lt::settings_pack pack = velmora::engine::program_defaults();
  pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("VQ", 1, 5, 0, 31));
  if (velmora::current_config().loopback) velmora::engine::apply_loopback(pack);
  // session_params(pack) brings the default plugins (ut_metadata, ut_pex,
  // smart_ban), as the add_default_plugins flag did.
  return lt::session_params(std::move(pack));
}

}  // namespace

web_session::web_session(std::string const& downloads_folder, platform_api* platform,
                         update_platform_api* update_platform, int log_level)
    : registry_(log_level, log_file_path()),
      ses_(std::make_unique<lt::session>(engine_params())),
      dispatcher_(*ses_),
      error_logger_(dispatcher_, registry_.get("lt-error")),
      settings_(*ses_, settings_file_path()),
      history_(*ses_, dispatcher_, registry_.get("web_session")),
      auth_("localauth"),
      resume_(*ses_, registry_.get("save-resume"), resume_file_path(), dispatcher_),
      auto_load_(*ses_, &settings_, registry_.get("web_session")),
      notifier_(ses_->get_context(), dispatcher_, registry_.get("fennic-notify")),
      settings_logger_(std::make_shared<settings_logger>(registry_.get("settings"))),
      platform_(platform),
      update_platform_(update_platform),
      store_(&auth_, registry_.get("general-store"), store_file_path()),
      stats_(std::make_shared<tevra_stats_calculator>(settings_, client_version_number,
                                                      registry_.get("stats-gen"))),
      tasks_(platform_, store_, resume_, stats_, registry_.get("notification_handler"),
             registry_.get("registration"), registry_.get("stats-gen")),
      webui_(webui_context{.ses = *ses_,
                           .history = &history_,
                           .settings = &settings_,
                           .tasks = &tasks_,
                           .auth = &auth_,
                           .auto_loader = &auto_load_},
             registry_.get("webui")),
      file_requests_(std::make_shared<file_requests>()),
      file_downloader_(*ses_, *file_requests_, &auth_),
      streamer_(*ses_, file_requests_.get(), registry_.get("stream"),
                velmora::playback_reporter(store_, registry_.get("torrent_file_playback")), &auth_,
                velmora::media_adapters()),
      launcher_(ses_->get_context(),
                [this] {
                  auto o = velmora::webui_launcher_options::from_config();
                  o.log = registry_.get("LaunchWebUI");
                  return o;
                }()),
      forwarder_(&auth_),
      store_http_(store_),
      server_(registry_.get("webui")),
      resolver_(velmora::net::resolver::create()),
      remote_(std::make_shared<remote_connection>(
          ses_->get_context(), *ses_, registry_.get("remote"), get_uid(), version::build_number,
          settings_, &webui_, [this] {
            auto o = velmora::remote_options::from_config();
            o.resolver = resolver_;
            return o;
          }())) {
  auto const& cfg = velmora::current_config();
  dispatcher_.set_logger(registry_.get("web_session"));

  if (CRYPTO_secure_malloc_initialized() == 0) CRYPTO_secure_malloc_init(1048576, 16);
  set_ffmpeg_logger(get_logger("ffmpeg"));
  settings_.set_logger(settings_logger_);
  install_ffmpeg_log_callback();
  stats_->set_reset_version(stats_reset_version);
  analytics_bucket(false);
  set_exception_hook(&web_session::report_exception);

  dispatcher_.subscribe(
      this, {lt::piece_finished_alert::alert_type, lt::add_torrent_alert::alert_type,
             lt::state_changed_alert::alert_type, lt::torrent_removed_alert::alert_type,
             lt::torrent_deleted_alert::alert_type, lt::torrent_delete_failed_alert::alert_type});

  if (!cfg.loopback) {
    velmora::engine::add_dht_router(*ses_, cfg.dht_router_general, 6881);
    velmora::engine::add_dht_router(*ses_, cfg.dht_router_own, 6881);
  }
  load_engine_state();

  settings_.set_str("save_path", downloads_folder);
  std::error_code ec;
  settings_.load(ec);
  {
    lt::settings_pack dht;
    // The loopback switch keeps the DHT off whatever the stored settings say.
    dht.set_bool(lt::settings_pack::enable_dht, !cfg.loopback);
    if (cfg.loopback) velmora::engine::apply_loopback(dht);
    ses_->apply_settings(std::move(dht));
  }
  settings_.set_int_callback(
      [this](std::string const& name, std::int64_t value) { on_int_setting(name, value); });
  settings_.set_str_callback([this](std::string const& name, std::string const& value) {
    on_string_setting(name, value);
  });

  add_torrent_new_tab_ = settings_.get_int("add_torrent_new_tab", add_torrent_new_tab_) != 0;
  set_language(settings_.get_str("language", preferred_language().c_str()));

  auto_load_.start();

  auth_.load_accounts(users_file_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    get_logger("web_session")
        ->error("Can't load accounts file [{}]: {} {}", "users.conf", ec.value(), ec.message());

  lt::add_torrent_params defaults;
  defaults.save_path = settings_.get_str("save_path", "");
  // The stored save path wins over this default (libtorrent 2.0 has no
  // use_resume_save_path flag: the resume store applies it only to rows
  // without a save path of their own).
  resume_.load_all(defaults);

  ses_->add_extension(file_requests_);
  // A torrent stopped for missing files is stopped for that reason, which
  // the list shows instead of a plain "Stopped".
  webui_.set_stop_reasons(resume_.aborter());
  webui_.set_version(std::string(version::full));
  launcher_.set_local_port([this] { return server_.bound_port(); });
  for (auto* h : handlers()) server_.add_handler(h);
  // Relayed "create-torrent" heeds the server's stop even before the first
  // local request.
  webui_.set_services(&server_.services());
  history_.start();
  remote_->start();

  stats_threads_ = std::make_unique<velmora::stats_threads>(velmora::stats_threads_config{
      .sources = {.loading_status = [this](int& s, int& p) { resume_.loading_status(s, p); },
                  .torrents = [this] { return get_torrent_list(); }},
      .calculator = stats_,
      .wallet = {.engine = *ses_,
                 .settings = settings_,
                 .store = store_,
                 .update_platform = update_platform_,
                 .log_level = registry_.level(),
                 .on_alert = [this](kvtwallet::alert const& a) { on_wallet_alert(a); },
                 .log = registry_.get("wallet_launcher")},
      .stats_log = registry_.get("stats-gen"),
      .playback_log = registry_.get("torrent_file_playback")});
}

web_session::~web_session() {
  try {
    stop();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "velmora: stop failed: %s\n", e.what());
  } catch (...) {
  }
  CRYPTO_secure_malloc_done();
}

bool web_session::start() {
  if (stopped_ || stopping_) return false;
  std::string uuid = store_.get_string("/store/uuid", "");
  if (uuid.empty() && platform_ != nullptr) {
    uuid = platform_->generate_uuid();
    store_.put_string("/store/uuid", uuid);
  }
  webui_.refresh_peer_id();
  feed_receiver_ = std::make_shared<velmora::update_receiver>(this);
  start_check_for_update(ses_->get_context(), resolver_, get_logger("check-for-update"),
                         feed_receiver_);
  auto const& cfg = velmora::current_config();
  if (cfg.loopback) server_.set_bind_address("127.0.0.1");
  server_.start(cfg.server_port, std::nullopt, 25);
  stats_threads_->start_statistics();
  return true;
}

void web_session::stop() {
  if (stopped_ || stopping_.exchange(true)) return;
  auto log = get_logger("web_session");

  stats_threads_->prevent_wallet_launch();
  dispatcher_.unsubscribe(this);
  restore_ffmpeg_log_callback();
  set_ffmpeg_logger(nullptr);
  save_engine_state();
  resolver_->abort();
  // A feed reply still on its way reaches nothing from here on.
  if (feed_receiver_) feed_receiver_->clear();
  launcher_.abort();
  streamer_.stop();
  {
    // The streamer's writes end at their next packet; bounded all the same.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (streamer_.socket_busy() != 0 && std::chrono::steady_clock::now() < until) {
      std::printf("m_media_handler.socket_busy \n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  forwarder_.stop();
  for (auto* h : handlers()) server_.remove_handler(h);
  auto_load_.stop();
  stats_threads_->stop_statistics();

  wait_for_resume_data();
  store_.flush_deferred();
  // Only a stop that wrote every row removes the marker of a running program.
  resume_.finish_stop();
  dispatcher_.abort();
  file_requests_->cancel_all();
  history_.stop();
  server_.stop();

  std::error_code ec;
  settings_.save(ec);
  if (ec) log->error("Can't save settings: {}", ec.message());
  // Waits for a relayed call still running: the program closed the file
  // pickers before this stop, and torrent creation heeds the server's stop.
  remote_->stop();
  stats_threads_->stop_wallet();
  // The wallet's alerts would reach a core that is going away: from here on
  // they reach nothing (the engine's shutdown still raises some).
  stats_threads_->detach_wallet_alerts();
  stopped_ = true;
  stopping_ = false;
}

void web_session::wait_for_resume_data() {
  // Waits while the engine keeps delivering resume data; gives up when
  // nothing has arrived for a while, so quitting never hangs.
  auto const stall = std::min<std::chrono::milliseconds>(velmora::current_config().stall_timeout,
                                                         std::chrono::seconds(10));
  // Alerts still queued may announce torrents the resume store has not seen
  // yet (a stop right after an add): hand them out before asking for data.
  dispatcher_.dispatch_alerts();
  resume_.save_all();
  if (!resume_.wait_until_saved(stall))
    get_logger("save-resume")->error("Gave up waiting for resume data");
}

void web_session::load_engine_state() {
  std::string buf;
  // Anything wrong with the file only means starting without stored DHT state.
  if (velmora::read_file(session_state_path(), buf, max_session_state_size)) return;
  lt::error_code ec;
  lt::bdecode_node node = lt::bdecode(buf, ec, nullptr, 100, 2000000);
  if (ec) return;
  velmora::engine::load_dht_state(*ses_, node);
}

void web_session::save_engine_state() {
  try {
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), velmora::engine::save_dht_state(*ses_));
    if (auto ec = velmora::write_file_atomically(session_state_path(), out))
      get_logger("web_session")->error("Can't write {}: {}", ".ses_state", ec.message());
  } catch (std::exception const& e) {
    get_logger("web_session")->error("Can't save engine state: {}", e.what());
  }
}

// The HTTP handlers in the order the server tries them.
std::vector<http_handler*> web_session::handlers() {
  return {&webui_, &file_downloader_, &streamer_, &forwarder_, &store_http_};
}

std::vector<lt::torrent_status> web_session::get_torrent_list() {
  std::vector<lt::torrent_status> updated, pending;
  history_.updated_since(0, updated, pending);
  return updated;
}

void web_session::process_alerts() {
  if (alert_loop_state_ != 0) {
    alert_loop_state_ = 2;
    return;
  }
  struct reset {
    int& s;
    ~reset() { s = 0; }
  } guard{alert_loop_state_};
  do {
    alert_loop_state_ = 1;
    dispatcher_.dispatch_alerts();
  } while (alert_loop_state_ == 2);
}

void web_session::tick() {
  if (stopping_ || stopped_) return;
  resume_.on_tick();
  store_.flush_deferred();
}

void web_session::launch_wallet() {
  if (stats_threads_) stats_threads_->launch_wallet();
}
void web_session::stop_wallet() {
  if (stats_threads_) stats_threads_->stop_wallet();
}
void web_session::report_session_stats() {
  if (stats_threads_) stats_threads_->report_session_stats();
}

bool web_session::is_server_running() const { return server_.is_running(); }

std::shared_ptr<spdlog::logger> web_session::get_logger(std::string const& name) {
  return registry_.get(name);
}

boost::asio::io_context& web_session::get_io_context() { return ses_->get_context(); }

}  // namespace velmora
