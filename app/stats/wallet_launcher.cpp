/*
 * Samples the installation, then starts, creates or stops the wallet plugin on a short-lived
 * thread. launch() takes the mutex and hands its lock to launch_locked(), which moves state_ from
 * idle or thread_ended through preparing to thread_started; thread_main() then sets thread_running
 * and thread_ended under the same mutex. Joining needs that mutex released, so preparing marks the
 * gap: other launches skip it and prevent() waits it out. plugin_ stays set after the thread that
 * filled it has ended, so a later launch finds it in decide() and starts it again instead of
 * creating another.
 */
#include "app/stats/wallet_launcher.hpp"
#include "core/base/version.hpp"

#include <future>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/base/config.hpp"

#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {
namespace {

// Regions where the wallet helper never runs; compared as stored, case
// included, after one pair of surrounding quotes is dropped.
bool rejected_region(std::string geo) {
  if (!geo.empty() && geo.front() == '"') geo.erase(0, 1);
  // Emptiness is tested again because a lone quote character is already used up by the step
  // before. A stored "ir" with its quotes and a bare ir both end as ir.
  if (!geo.empty() && geo.back() == '"') geo.pop_back();
  return geo == "ir" || geo == "kp" || geo == "sy" || geo == "cu";
}

std::string client_version_text() { return std::string(version::full); }

void report(char const* event, char const* action) {
  // Without a reporter the event is dropped. The action sent is the version tag followed by, for
  // example, ".web_session.wallet_launched".
  if (auto r = analytics_reporter::instance())
    r->report_event(event, {{"action", analytics_version_tag() + ".web_session." + action}},
                    analytics_event_flags);
}

}  // namespace

// ctx_ is declared before wallet_ and so is initialised first; wallet_ reads the moved-in ctx_,
// not the emptied parameter.
wallet_launcher::wallet_launcher(wallet_launch_context ctx)
    : ctx_(std::move(ctx)), wallet_(ctx_.wallet ? ctx_.wallet : default_wallet_seam()) {}

// The launch thread works on this object, and destroying a joinable std::thread ends the program,
// so the thread is joined here. Exceptions are swallowed because one that leaves a destructor
// would also terminate.
wallet_launcher::~wallet_launcher() {
  try {
    prevent();
  } catch (...) {
  }
}

std::int32_t wallet_launcher::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool wallet_launcher::prevented() const {
  std::lock_guard lock(mutex_);
  return prevented_;
}

// The caller holds mutex_. Waiters are woken only on leaving preparing, the one change prevent()
// waits for: preparing to thread_started notifies, thread_running to thread_ended does not.
void wallet_launcher::set_state(std::int32_t s) {
  bool const left_preparing = state_ == preparing && s != preparing;
  state_ = s;
  if (left_preparing) state_changed_.notify_all();
}

// Called with the lock held and returns with it held, but releases it in between: the launch
// thread needs mutex_ to set thread_ended, so joining under the lock would deadlock. Whatever the
// caller read before the call, prevented_ above all, must be read again after it.
void wallet_launcher::join_unlocked(std::unique_lock<std::mutex>& lock) {
  // The joiner owns the thread object, so that no two callers ever join the
  // same thread.
  std::thread t = std::move(thread_);
  lock.unlock();
  ctx_.log->debug("Joining wallet launch thread");
  if (t.joinable()) t.join();
  ctx_.log->debug("Joined wallet launch thread");
  lock.lock();
}

void wallet_launcher::launch() {
  std::unique_lock lock(mutex_);
  try {
    launch_locked(lock);
  } catch (std::exception const& e) {
    // The exception may have come from join_unlocked() while the mutex was released. A state left
    // at preparing would block prevent() forever and make later launches skip, so it goes back to
    // idle.
    if (!lock.owns_lock()) lock.lock();
    if (state_ == preparing) set_state(idle);
    ctx_.log->error("Wallet launch failed: {}", e.what());
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    if (state_ == preparing) set_state(idle);
    ctx_.log->error("Wallet launch failed");
  }
}

void wallet_launcher::launch_locked(std::unique_lock<std::mutex>& lock) {
  auto const& log = ctx_.log;
  if (prevented_ || (state_ != idle && state_ != thread_ended)) {
    log->debug("Skipping wallet launch:  launch {} thread {}", prevented_ ? 1 : 0, state_);
    return;
  }
  if (state_ == thread_ended) {
    log->debug("Checking thread when found exiting");
    if (thread_.joinable()) {
      // Set before the mutex is released for the join, so that a second launch() skips and
      // prevent() waits while this one is in between.
      set_state(preparing);
      join_unlocked(lock);
      if (prevented_) {
        log->debug("Prevented after clear when exiting");
        set_state(idle);
        return;
      }
    }
  }

  // A missing region reads as an empty string, which matches none of the rejected ones, so the
  // launch goes on.
  if (rejected_region(ctx_.store.get_string("/store/bench/geo", ""))) {
    log->debug("Rejected geo");
    set_state(idle);
    return;
  }

  // Done before the thread starts, so create_plugin() asks for the helper's path after the staged
  // install.
  if (ctx_.update_platform != nullptr) ctx_.update_platform->install_staged_helper();

  std::int32_t bucket = ctx_.store.get_int("wallet_bucket", -1);
  // The cast turns negative values into huge ones, so one comparison catches both ends: the
  // default -1 becomes 4294967295 and a new bucket from 0 to 99 is drawn and stored.
  if (static_cast<std::uint32_t>(bucket) >= 100) {
    std::random_device rd("/dev/urandom");
    bucket = std::uniform_int_distribution<std::int32_t>(0, 99)(rd);
    ctx_.store.put_int("wallet_bucket", bucket);
  }
  std::int32_t percent = ctx_.store.get_int("/wallet/sample_percent", -1);
  // 0 to 100 are valid. Anything else, a missing value included, becomes 0, and since no bucket is
  // below 0 the wallet is then off.
  if (static_cast<std::uint32_t>(percent) >= 101) {
    percent = 0;
    ctx_.store.put_int("/wallet/sample_percent", 0);
  }
  log->debug("Bucket {} percent {}", bucket, percent);

  set_state(preparing);
  if (thread_.joinable()) {
    join_unlocked(lock);
    if (prevented_) {
      log->debug("Prevented after clear when preparing");
      set_state(idle);
      return;
    }
  }
  try {
    // The mutex is still held here. The new thread blocks on it in thread_main(), so
    // thread_running cannot be set first and then be overwritten by thread_started.
    thread_ = std::thread(&wallet_launcher::thread_main, this, bucket, percent);
    set_state(thread_started);
    log->debug("Started wallet launch thread");
  } catch (std::system_error const& e) {
    set_state(idle);
    log->critical("Can't start wallet launcher ({}) - {}", e.code().value(), e.code().message());
  }
}

void wallet_launcher::prevent() {
  std::unique_lock lock(mutex_);
  if (!prevented_) {
    ctx_.log->debug("Preventing starts of wallet launch thread");
    prevented_ = true;
  }
  // A launch that is preparing joins or starts a thread with the mutex
  // released; let it finish, so that no launch thread is left behind.
  state_changed_.wait(lock, [this] { return state_ != preparing; });
  if (thread_.joinable()) join_unlocked(lock);
}

void wallet_launcher::stop_wallet() {
  try {
    wallet_->stop(plugin_.load());
  } catch (std::exception const& e) {
    ctx_.log->error("Can't stop the wallet: {}", e.what());
  }
}

// An exception leaving a thread function terminates the program, so each stage has its own catch.
// A failure in decide() is logged and thread_ended is still set, which lets the next launch join
// this thread.
void wallet_launcher::thread_main(std::int32_t bucket, std::int32_t percent) noexcept {
  bool run = false;
  try {
    std::lock_guard lock(mutex_);
    ctx_.log->debug("Thread running");
    set_state(thread_running);
    // prevent() may have run between the thread's creation and this point; the decision is then
    // skipped and the thread ends at once, which keeps the join short.
    run = !prevented_;
  } catch (...) {
  }
  if (run) {
    try {
      decide(bucket, percent);
    } catch (std::exception const& e) {
      ctx_.log->error("Wallet launch thread failed: {}", e.what());
    } catch (...) {
      ctx_.log->error("Wallet launch thread failed");
    }
  }
  try {
    std::lock_guard lock(mutex_);
    set_state(thread_ended);
    ctx_.log->debug("Exiting wallet check thread");
  } catch (...) {
  }
}

void wallet_launcher::decide(std::int32_t bucket, std::int32_t percent) {
  auto const& log = ctx_.log;
  std::int64_t const enabled = ctx_.settings.get_int("wallet.enable", 1);
  // With a percentage of 25, buckets 0 to 24 run the wallet and 25 to 99 do not; 100 lets all
  // buckets in. A missing "wallet.enable" counts as on.
  if (bucket < percent && enabled != 0) {
    log->debug("Wallet enabled");
    report("wallet_launched", "wallet_launched");
    if (auto plugin = plugin_.load()) {
      log->debug("Starting wallet");
      wallet_->start(plugin);
    } else {
      log->debug("Creating wallet plugin");
      create_plugin();
    }
  } else {
    log->debug("Wallet disabled");
    report("wallet_stopped", "wallet_stopped");
    log->debug("Stopping wallet");
    wallet_->stop(plugin_.load());
  }
}

void wallet_launcher::create_plugin() {
  std::string const path = ctx_.update_platform != nullptr
                               ? ctx_.update_platform->helper_executable_path()
                               : std::string();
  if (path.empty()) {
    ctx_.log->error("No wallet helper executable");
    return;
  }
  // The helper's command line after its own path, as an argv vector.
  std::vector<std::string> args;
  // At log level 1 the vector is "--log-bt-connection", "--", "vl_web/" with the version, "hval/"
  // with the stored uuid; at level 3 it begins with "--". A missing uuid leaves a bare "hval/".
  if (ctx_.log_level <= 2) args.emplace_back("--log-bt-connection");
  args.emplace_back("--");
  args.emplace_back("vl_web/" + client_version_text());
  args.emplace_back("hval/" + ctx_.store.get_string("/store/uuid", ""));

  int const swarm_percent = ctx_.store.get_int("/wallet/swarm_percent", 100);

  // The plugin, its receiver and its swarm share come to be in one job on
  // the network thread, which raises the wallet's alerts: no alert of the
  // first launch (a quick helper's port) can come before the receiver.
  auto& ios = ctx_.engine.get_context();
  auto made = std::make_shared<std::promise<std::shared_ptr<wallet_plugin>>>();
  auto plugin_future = made->get_future();
  // The job owns copies of what it uses, because after a timeout this function returns while the
  // job may still be queued.
  boost::asio::post(
      ios, [seam = wallet_, receiver = ctx_.on_alert, &ios, made, path, args, swarm_percent] {
        try {
          auto plugin = seam->create(ios, path, args, ".");
          seam->set_alert_receiver(plugin, receiver);
          seam->set_swarm_percent(plugin, swarm_percent);
          made->set_value(std::move(plugin));
        } catch (...) {
          // Carries a failure of the job over to get() on the launch thread, from where it reaches
          // the handlers in thread_main().
          made->set_exception(std::current_exception());
        }
      });
  if (plugin_future.wait_for(current_config().stall_timeout) != std::future_status::ready) {
    ctx_.log->error("The engine did not create the wallet plugin in time");
    return;
  }
  std::shared_ptr<wallet_plugin> plugin;
  try {
    plugin = plugin_future.get();
  } catch (std::future_error const&) {
    ctx_.log->error("The engine stopped before it created the wallet plugin");
    return;
  }
  plugin_.store(plugin);
  wallet_->add_to_engine(ctx_.engine, plugin);
}

void wallet_launcher::detach_alerts() {
  try {
    wallet_->set_alert_receiver(plugin_.load(), {});
  } catch (std::exception const& e) {
    ctx_.log->error("Can't detach the wallet's alerts: {}", e.what());
  }
}

}  // namespace velmora
