#pragma once
// The records a seeding score is computed from and carried forward in. The
// statistics calculator names them as its own nested types.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace velmora {

// One snapshot of seeding totals. Default: all 0, time stamp not-a-date-time.
struct tevra_torrent_stats {
  std::int64_t active_seeding = 0;   // unpaused finished torrents in state finished or seeding
  std::int64_t seeding_count = 0;    // finished torrents, plus removed finished ones
  std::int64_t seeding_seconds = 0;  // finished duration summed, plus that of removed ones
  std::int64_t torrent_count = 0;    // all torrents plus removed ones
  std::int64_t total_upload = 0;     // all-time bytes, plus those of removed torrents
  std::int64_t total_download = 0;
  boost::posix_time::ptime timestamp;  // UTC; may be not-a-date-time

  bool operator==(tevra_torrent_stats const&) const = default;
};

// A score and the scorer (and coefficient set) that produced it.
struct tevra_score_context {
  std::int64_t score = 0;
  std::string alg_id;
  std::string coeff_set_id;

  bool operator==(tevra_score_context const&) const = default;
};

enum class calculate_score_result : std::int32_t {
  success = 0,
  scorer_failed = 1,
  no_score_function = 2,
};

// (current, previous, previous context, out) -> result.
using tevra_score_function =
    std::function<calculate_score_result(tevra_torrent_stats const&, tevra_torrent_stats const&,
                                         tevra_score_context const&, tevra_score_context&)>;

}  // namespace velmora
