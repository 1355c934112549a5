#pragma once
// Decides whether the wallet helper runs and, on a thread of its own,
// creates, starts or stops the wallet plugin accordingly. The decision:
// not in a rejected region, the installation's sampling bucket (drawn once,
// stored) below the sampled percentage, and "wallet.enable" on.
//
// One launch thread at a time; a launch that finds the last one ended joins
// it first. prevent() ends all launching for this object (never cleared)
// and joins the thread. The plugin pointer is read and written atomically,
// since the launch thread sets it while other threads read it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <libtorrent/session.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings_interface.hpp"
#include "app/stats/wallet_seam.hpp"
#include "core/store/general_store_interface.hpp"
#include "telemetry/update/update_interface.hpp"

namespace velmora {

struct wallet_launch_context {
  lt::session& engine;  // its io_context runs the plugin; the plugin is added to it
  velmora::save_settings_interface& settings;  // "wallet.enable"
  general_store_interface& store;              // region, bucket, percentages, "/store/uuid"
  update_platform_api* update_platform;        // helper path and staged install; may be null
  int log_level;  // the logger registry's level; 2 or lower asks the helper to log connections
  wallet_seam::alert_receiver on_alert;           // installed on a newly created plugin
  std::shared_ptr<spdlog::logger> log;            // "wallet_launcher"
  std::shared_ptr<wallet_seam> wallet = nullptr;  // null: the plugin's own functions
};

class wallet_launcher {
 public:
  enum launch_state : std::int32_t {
    idle = 0,
    preparing = 1,
    thread_started = 2,
    thread_running = 3,
    thread_ended = 4,
  };

  explicit wallet_launcher(wallet_launch_context ctx);
  // Prevents further launches and joins the launch thread.
  ~wallet_launcher();
  wallet_launcher(wallet_launcher const&) = delete;
  wallet_launcher& operator=(wallet_launcher const&) = delete;

  // Any thread. Skipped while a launch thread runs or after prevent().
  void launch();
  // Any thread but the launch thread. Returns once no launch runs or can start.
  void prevent();
  // Stops the plugin, when there is one.
  void stop_wallet();
  // Clears the plugin's alert receiver; once it returns, the receiver given
  // at creation is never called again.
  void detach_alerts();

  std::shared_ptr<wallet_plugin> plugin() const { return plugin_.load(); }
  std::int32_t state() const;
  bool prevented() const;

 private:
  void launch_locked(std::unique_lock<std::mutex>& lock);
  void join_unlocked(std::unique_lock<std::mutex>& lock);
  void set_state(std::int32_t s);
  void thread_main(std::int32_t bucket, std::int32_t percent) noexcept;
  void decide(std::int32_t bucket, std::int32_t percent);
  void create_plugin();

  wallet_launch_context ctx_;
  std::shared_ptr<wallet_seam> wallet_;

  mutable std::mutex mutex_;               // guards prevented_, state_, thread_
  std::condition_variable state_changed_;  // state_ left preparing
  bool prevented_ = false;
  std::int32_t state_ = idle;
  std::thread thread_;

  std::atomic<std::shared_ptr<wallet_plugin>> plugin_;
};

}  // namespace velmora
