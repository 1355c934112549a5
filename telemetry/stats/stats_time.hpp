#pragma once
// Time stamps of the seeding statistics as stored in the settings: the ISO
// extended form ("2024-05-01T08:30:00"), "not-a-date-time" for none.
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace velmora::stats_time {

std::string to_text(boost::posix_time::ptime t);

// Empty or "not-a-date-time": not-a-date-time, true. Anything else is parsed;
// text that does not parse gives not-a-date-time and false.
bool from_text(std::string const& text, boost::posix_time::ptime& out);

}  // namespace velmora::stats_time
