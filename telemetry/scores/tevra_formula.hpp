#pragma once
// The seeding-score formula the scorer versions share. All arithmetic is in
// double precision; each bounded term saturates instead of overflowing.
#include <cstdint>

#include "telemetry/scores/tevra_score_types.hpp"

namespace velmora::tevra_formula {

// Average seeding age in days per seeding torrent.
double seeding_age(tevra_torrent_stats const& s);

// The carried score s0 plus the volume terms, the ratio term (cx), the
// active-seeding term (cy) and the age term cz over the version's age
// difference z, floored at 0 (also for NaN) and rounded half away from zero.
std::int64_t score(tevra_torrent_stats const& current, tevra_torrent_stats const& previous,
                   std::int64_t s0, double cx, double cy, double cz, double z);

}  // namespace velmora::tevra_formula
