/*
 * Ties the statistics thread, the wallet launcher and the playback and session reports to one
 * configuration and one lifetime. Most of the work is forwarded to these parts.
 */
#include "app/stats/stats_threads.hpp"

#include <utility>

#include "app/stats/session_reports.hpp"

namespace velmora {

// Members are initialized in the order of their declaration. The torrents function and the
// statistics logger are copied first, because the statistics thread then takes the originals by
// move.
stats_threads::stats_threads(stats_threads_config cfg)
    : store_(cfg.wallet.store),
      stats_log_(cfg.stats_log),
      playback_log_(std::move(cfg.playback_log)),
      torrents_(cfg.sources.torrents),
      statistics_(std::move(cfg.sources), std::move(cfg.calculator), std::move(cfg.stats_log),
                  std::move(cfg.timing), std::move(cfg.score_function)),
      launcher_(std::move(cfg.wallet)) {}

stats_threads::~stats_threads() {
  try {
    // Launches are prevented first, so none begins while the statistics thread is being joined.
    launcher_.prevent();
    statistics_.stop();
  } catch (...) {
  }
}

void stats_threads::report_playback(std::string_view info_hash, int file_index) {
  velmora::report_playback(store_, *playback_log_, info_hash, file_index);
}

std::function<void(std::string_view, int)> stats_threads::playback_reporter() const {
  return velmora::playback_reporter(store_, playback_log_);
}

void stats_threads::report_session_stats() {
  // Without a torrents function the totals are all zero, and the event is still sent if a reporter
  // exists.
  velmora::report_session_stats(torrents_ ? torrents_() : std::vector<lt::torrent_status>{},
                                *stats_log_);
}

}  // namespace velmora
