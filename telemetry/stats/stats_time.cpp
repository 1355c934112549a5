#include "telemetry/stats/stats_time.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace velmora::stats_time {

std::string to_text(boost::posix_time::ptime t) {
  return boost::posix_time::to_iso_extended_string(t);
}

bool from_text(std::string const& text, boost::posix_time::ptime& out) {
  out = boost::posix_time::ptime();
  if (text.empty() || text == "not-a-date-time") return true;
  try {
    auto const t = boost::posix_time::from_iso_extended_string(text);
    // Only real times: the parser's special values are not stored stamps.
    if (t.is_special()) return false;
    out = t;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmora::stats_time
