#include "telemetry/scores/tevra_formula.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::tevra_formula {
namespace {

constexpr double e = 0.1;
constexpr double seconds_per_day = 86400.0;
constexpr double volume_unit = 1.25e9;

// c × (2 / (exp(−x) + 1) − 1): from −c to +c; an overflowing exp gives −c.
double bounded(double c, double x) { return c * (2.0 / (std::exp(-x) + 1.0) - 1.0); }

// The growth of a byte total in units, from 0 to 100. The difference is
// taken in integers; totals read back from a damaged file could make it
// overflow, and then it is taken in doubles.
double volume(std::int64_t now, std::int64_t before) {
  std::int64_t diff = 0;
  double const units = __builtin_sub_overflow(now, before, &diff)
                           ? (static_cast<double>(now) - static_cast<double>(before)) / volume_unit
                           : static_cast<double>(diff) / volume_unit;
  return std::min(std::max(units, 0.0), 100.0);
}

}  // namespace

double seeding_age(tevra_torrent_stats const& s) {
  return (static_cast<double>(s.seeding_seconds) / seconds_per_day) /
         (static_cast<double>(s.seeding_count) + e);
}

std::int64_t score(tevra_torrent_stats const& c, tevra_torrent_stats const& p, std::int64_t s0,
                   double cx, double cy, double cz, double z) {
  double const cu = static_cast<double>(c.total_upload);
  double const cd = static_cast<double>(c.total_download);
  double const pu = static_cast<double>(p.total_upload);
  double const pd = static_cast<double>(p.total_download);
  double const rc = cu / (cd + e);
  double const rp = pu / (pd + e);
  double const q = (pu + e) / (pd + e);
  double const tx = bounded(cx, (rc - rp) / q);

  double const ca = static_cast<double>(c.active_seeding);
  double const pa = static_cast<double>(p.active_seeding);
  double const ty = bounded(cy, (ca - pa) / (pa + e));

  double const tz = bounded(cz, z);

  double const a = volume(c.total_upload, p.total_upload);
  double const b = volume(c.total_download, p.total_download);

  double s = ((((a + static_cast<double>(s0)) + b) + tx) + ty) + tz;
  if (!(s > 0.0)) s = 0.0;  // also NaN
  s = std::round(s);
  // A carried score near the top of the range must not overflow the cast.
  constexpr double top = 9223372036854775807.0;  // rounds up to 2^63
  if (s >= top) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(s);
}

}  // namespace velmora::tevra_formula
