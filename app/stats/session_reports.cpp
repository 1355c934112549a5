/*
 * Records when a stream was played and sends the session's totals to analytics. The playback stamp
 * goes to the general store, either directly or through a callback that can be handed to a
 * streamer; the totals are summed from the torrent statuses passed in.
 */
#include "app/stats/session_reports.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {

void report_playback(general_store_interface& store, spdlog::logger& log,
                     std::string_view info_hash, int file_index) noexcept {
  try {
    // Whole seconds in UTC give a text of fixed width, so stamps sort as text in time order.
    std::string const now =
        boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time());
    store.put_string("last_time_played", now);
    log.debug("Setting last time played to {} for torrent {} file {}", now, info_hash, file_index);
  } catch (std::exception const& e) {
    // The function is noexcept, so an exception leaving it would end the process; a failed write
    // costs only the stamp.
    log.error("Can't record playback: {}", e.what());
  } catch (...) {
  }
}

std::function<void(std::string_view, int)> playback_reporter(general_store_interface& store,
                                                             std::shared_ptr<spdlog::logger> log) {
  // The callback shares ownership of the logger but holds the store by reference.
  return [&store, log = std::move(log)](std::string_view info_hash, int file_index) {
    report_playback(store, *log, info_hash, file_index);
  };
}

void report_session_stats(std::vector<lt::torrent_status> const& torrents, spdlog::logger& log) {
  std::int64_t upload = 0;
  std::int64_t seeding_seconds = 0;
  std::int64_t peers = 0;
  std::int64_t seeds = 0;
  for (auto const& st : torrents) {
    upload += st.total_upload;
    seeding_seconds +=
        std::chrono::duration_cast<std::chrono::seconds>(st.seeding_duration).count();
    // Summed per torrent, so a peer connected for two torrents counts twice. Seeds are among the
    // peers already; the two sums must not be added.
    peers += st.num_peers;
    seeds += st.num_seeds;
  }
  log.debug("Session Statistics Reporting");
  auto reporter = analytics_reporter::instance();
  if (reporter == nullptr) return;
  reporter->report_event(
      "tevra2_analytics_exit",
      {{"version", 2},
       {"action", analytics_version_tag() + ".web_session.tevra2_analytics.report_session_stats"},
       {"upload_bytes", upload},
       {"seeding_duration_seconds", seeding_seconds},
       {"num_peers", peers},
       {"num_seeds", seeds}},
      analytics_event_flags);
}

}  // namespace velmora
