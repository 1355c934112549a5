#pragma once
// Where the three kinds of report go, checked once: an endpoint whose URL
// does not parse as http(s) is off (its text empty) and named in one error
// line. Plain values; any thread once made.
#include <spdlog/logger.h>

#include <string>

#include "core/base/config.hpp"

namespace velmora {

struct report_endpoints {
  std::string legacy_cfu;     // the legacy check-for-update address, "" when off
  std::string collect;        // the analytics collection address, "" when off
  std::string bench_pattern;  // the benchmark origin with "{id}" and "{build}", "" when off
  std::string tracking_id;    // the analytics tracking id

  // The benchmark address of `bench_id`: the pattern filled in, then
  // "/e?i=<bench id>"; "" when off.
  std::string bench_url(int bench_id) const;

  // The endpoints of `cfg`; each malformed one logged as an error on `log`
  // (by its variable's name, never its text) and left off.
  static report_endpoints from_config(config const& cfg, spdlog::logger* log);
};

}  // namespace velmora
