#pragma once
// The statistics thread: once every stored torrent is back, it has the
// seeding-statistics calculator score all torrents at most once per
// generation interval (30 s) and sends the two seeding records to analytics
// at most once per report interval (24 h). It checks once per check interval
// (1 s) and holds its mutex only between steps, never while it computes,
// logs or waits.
//
// States: 0 never started, 1 created, 2 running, 3 stop requested, 4 ended.
// stop() joins the thread whenever one exists, in any state.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <libtorrent/torrent_status.hpp>
#include <spdlog/logger.h>

#include "telemetry/scores/tevra_score_types.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"

namespace velmora {

struct statistics_sources {
  // The resume store's loading state (2: every stored torrent is back) and
  // the number still pending.
  std::function<void(int& state, int& pending)> loading_status;
  // The statuses of all torrents, as the torrent history holds them.
  std::function<std::vector<lt::torrent_status>()> torrents;
};

struct statistics_timing {
  std::chrono::milliseconds check_interval{1000};
  boost::posix_time::time_duration generation_interval = boost::posix_time::seconds(30);
  boost::posix_time::time_duration report_interval = boost::posix_time::hours(24);
  // The current UTC time; empty: the system clock in whole seconds.
  std::function<boost::posix_time::ptime()> clock{};
};

class statistics_thread {
 public:
  enum thread_state : std::int32_t {
    never_started = 0,
    created = 1,
    running = 2,
    stop_requested = 3,
    ended = 4,
  };

  // score_function is what the thread installs in the calculator when it
  // begins (the "v5" scorer unless a test says otherwise).
  statistics_thread(statistics_sources sources, std::shared_ptr<tevra_stats_calculator> calculator,
                    std::shared_ptr<spdlog::logger> log, statistics_timing timing = {},
                    tevra_score_function score_function = {});
  ~statistics_thread();
  statistics_thread(statistics_thread const&) = delete;
  statistics_thread& operator=(statistics_thread const&) = delete;

  // Starts the thread when it has never been started.
  void start();
  // Asks the thread to end and joins it; its current wait ends at once.
  void stop();
  std::int32_t state() const;

 private:
  void run() noexcept;
  void check();
  void generate(boost::posix_time::ptime now);
  boost::posix_time::ptime now() const;

  statistics_sources sources_;
  std::shared_ptr<tevra_stats_calculator> calculator_;
  std::shared_ptr<spdlog::logger> log_;
  statistics_timing timing_;
  tevra_score_function score_function_;

  std::mutex stop_mutex_;     // one stop at a time; never taken by the thread
  mutable std::mutex mutex_;  // guards state_, waiting_, thread_
  std::condition_variable wake_;
  std::int32_t state_ = never_started;
  bool waiting_ = false;
  std::thread thread_;

  // The thread's own.
  std::optional<boost::posix_time::ptime> last_generation_;
  std::optional<boost::posix_time::ptime> last_report_;
};

}  // namespace velmora
