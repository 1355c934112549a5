#pragma once
// The seeding-statistics calculator as the core uses it. Every operation
// takes the calculator's own mutex and is safe from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "core/settings/save_settings_interface.hpp"

class tevra_stats_calculator {
 public:
  tevra_stats_calculator(libtorrent::save_settings_interface& settings, std::uint32_t client_version);

  void set_reset_version(int version);
  int reset_version() const;

  // Computes the seeding score over all torrents; 0 on success.
  int calculate(std::vector<lt::torrent_status> const& torrents, boost::posix_time::ptime now,
                nlohmann::json& report_a, nlohmann::json& report_b);
  void add_removed_torrent(lt::torrent_status const& st, boost::posix_time::ptime now);
  // Fills out with the record the list reply carries under "stats".
  std::string export_stats(nlohmann::json& out);

 private:
  mutable std::mutex mutex_;  // guards everything below
  libtorrent::save_settings_interface& settings_;
  std::uint32_t client_version_;
  int reset_version_ = 0;
  std::int64_t removed_torrents_ = 0;
};
