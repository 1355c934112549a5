#include "telemetry/stats/tevra_stats_calculator.hpp"

tevra_stats_calculator::tevra_stats_calculator(libtorrent::save_settings_interface& settings,
                                               std::uint32_t client_version)
    : settings_(settings), client_version_(client_version) {}

void tevra_stats_calculator::set_reset_version(int version) {
  std::lock_guard lock(mutex_);
  reset_version_ = version;
}

int tevra_stats_calculator::reset_version() const {
  std::lock_guard lock(mutex_);
  return reset_version_;
}

int tevra_stats_calculator::calculate(std::vector<lt::torrent_status> const&,
                                      boost::posix_time::ptime, nlohmann::json& report_a,
                                      nlohmann::json& report_b) {
  std::lock_guard lock(mutex_);
  report_a = nlohmann::json::object();
  report_b = nlohmann::json::object();
  return 0;
}

void tevra_stats_calculator::add_removed_torrent(lt::torrent_status const&,
                                                 boost::posix_time::ptime) {
  std::lock_guard lock(mutex_);
  ++removed_torrents_;
}

std::string tevra_stats_calculator::export_stats(nlohmann::json& out) {
  std::lock_guard lock(mutex_);
  out = nlohmann::json::object();
  out["client_version"] = client_version_;
  return out.dump();
}
