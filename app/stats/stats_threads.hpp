#pragma once
// What the core runs beside its main thread for statistics and the wallet:
// the statistics thread, the wallet launch, the playback stamp and the
// session totals at clean-up. The core owns one and forwards to it.
#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "app/stats/statistics_thread.hpp"
#include "app/stats/wallet_launcher.hpp"
#include "core/store/general_store_interface.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"

namespace velmora {

struct stats_threads_config {
  statistics_sources sources;
  std::shared_ptr<tevra_stats_calculator> calculator;
  wallet_launch_context wallet;
  std::shared_ptr<spdlog::logger> stats_log;     // "stats-gen"
  std::shared_ptr<spdlog::logger> playback_log;  // "torrent_file_playback"
  statistics_timing timing = {};
  tevra_score_function score_function = {};  // empty: the "v5" scorer
};

class stats_threads {
 public:
  explicit stats_threads(stats_threads_config cfg);
  // Prevents wallet launches and stops the statistics thread, joining both.
  ~stats_threads();
  stats_threads(stats_threads const&) = delete;
  stats_threads& operator=(stats_threads const&) = delete;

  void start_statistics() { statistics_.start(); }
  void stop_statistics() { statistics_.stop(); }

  void launch_wallet() { launcher_.launch(); }
  void prevent_wallet_launch() { launcher_.prevent(); }
  void stop_wallet() { launcher_.stop_wallet(); }
  void detach_wallet_alerts() { launcher_.detach_alerts(); }
  std::shared_ptr<wallet_plugin> wallet() const { return launcher_.plugin(); }

  void report_playback(std::string_view info_hash, int file_index);
  // For the media streamer: needs only the store and the logger, not this.
  std::function<void(std::string_view, int)> playback_reporter() const;
  // The torrents of the sources, summed and sent.
  void report_session_stats();

  statistics_thread& statistics() { return statistics_; }
  wallet_launcher& launcher() { return launcher_; }

 private:
  general_store_interface& store_;
  std::shared_ptr<spdlog::logger> stats_log_;
  std::shared_ptr<spdlog::logger> playback_log_;
  std::function<std::vector<lt::torrent_status>()> torrents_;
  statistics_thread statistics_;
  wallet_launcher launcher_;
};

}  // namespace velmora
