/*
 * Formats a UTC time through gmtime_r and Boost and stores it only while no value exists, so later
 * starts keep the first one.
 */
#include "telemetry/update/install_time.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <stdexcept>

namespace velmora::reminders {

std::string iso_basic_utc(std::chrono::sys_seconds t) {
  std::time_t const secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  if (::gmtime_r(&secs, &utc) == nullptr) throw std::runtime_error("time outside the calendar");
  // tm holds whole seconds, so no fraction is appended.
  return boost::posix_time::to_iso_string(boost::posix_time::ptime_from_tm(utc));
}

void ensure_install_time(std::chrono::sys_seconds now, general_store_interface& store) {
  if (store.get_string("installation_time", "").empty())
    store.put_string("installation_time", iso_basic_utc(now));
}

}  // namespace velmora::reminders
