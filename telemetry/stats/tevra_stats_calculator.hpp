#pragma once
// The seeding-statistics accumulator: keeps the totals of removed torrents
// and a previous snapshot (replaced at most once a day) in the settings
// store, and scores each new snapshot of all torrents against that previous
// one. One mutex guards the whole object; every operation takes it and is
// safe from any thread. Lock order: this mutex, then the settings store's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings_interface.hpp"
#include "telemetry/scores/tevra_score_types.hpp"

namespace velmora {

class tevra_stats_calculator {
 public:
  using tevra_torrent_stats = velmora::tevra_torrent_stats;
  using tevra_score_context = velmora::tevra_score_context;
  using calculate_score_result = velmora::calculate_score_result;
  using score_function = velmora::tevra_score_function;

  // store must outlive the object. build_version is the packed version of
  // this build (major << 25 | minor << 21 | patch << 16 | build), written
  // as "reset_version" at a reset. log (may be null) gets the one line about
  // an unreadable stored time stamp.
  tevra_stats_calculator(velmora::save_settings_interface& store, std::uint32_t build_version,
                         std::shared_ptr<spdlog::logger> log = nullptr);

  // A stored "reset_version" below this resets the totals at the first load.
  void set_reset_version(std::uint32_t version);
  void set_score_function(score_function const& f);

  // Scores a snapshot of all torrents (plus the removed totals) taken at now.
  // On success fills report and torrent_report and may roll the previous
  // snapshot over; on any other result nothing changes but the first load.
  // An empty score function raises std::bad_function_call.
  calculate_score_result calculate(std::vector<lt::torrent_status> const& torrents,
                                   boost::posix_time::ptime now, nlohmann::json& report,
                                   nlohmann::json& torrent_report);
  // Adds a removed torrent's totals to the stored removed totals.
  void add_removed_torrent(lt::torrent_status const& st, boost::posix_time::ptime now);
  // Fills record with the scores and snapshots of the last calculation of
  // this process and the previous one (no load); returns the text of the last
  // calculation's time stamp.
  std::string export_stats(nlohmann::json& record);
  // 0: the removed totals, 1: the previous snapshot; false for anything else.
  bool get_stats(int which, tevra_torrent_stats& out);

 private:
  void load(boost::posix_time::ptime now);
  void reset(boost::posix_time::ptime now);
  void read_stored();
  boost::posix_time::ptime read_stamp(char const* key);
  void write_removed();
  void write_previous();
  tevra_torrent_stats snapshot(std::vector<lt::torrent_status> const& torrents,
                               boost::posix_time::ptime now) const;
  void put_report(nlohmann::json& report, tevra_torrent_stats const& s,
                  tevra_score_context const& c) const;
  void roll_over_if_due();

  velmora::save_settings_interface& store_;
  std::uint32_t const build_version_;
  std::shared_ptr<spdlog::logger> const log_;

  std::mutex mutex_;  // guards everything below
  std::uint32_t min_reset_version_ = 0;
  score_function score_function_;
  tevra_torrent_stats removed_;   // active_seeding stays 0; timestamp: last removal
  tevra_torrent_stats previous_;  // what scores are computed against
  bool loaded_ = false;
  tevra_score_context current_context_;
  tevra_score_context previous_context_;
  tevra_torrent_stats last_;  // the last successful calculation (not stored)
  boost::posix_time::ptime reset_time_;
  std::string reset_time_text_;
  std::uint32_t reset_version_ = 0;
};

}  // namespace velmora
