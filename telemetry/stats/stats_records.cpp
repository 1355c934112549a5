/*
 * Writes seeding totals and score contexts into a JSON record under prefixed keys, so that the
 * current and previous groups can share one flat object.
 */
#include "telemetry/stats/stats_records.hpp"

#include <string>

#include "telemetry/stats/stats_time.hpp"

namespace velmora::stats_records {
namespace {

std::string key(std::string_view prefix, char const* stem) {
  std::string k(prefix);
  k += stem;
  return k;
}

}  // namespace

// The record must be an object or null, since nlohmann::json throws on keyed access to other
// kinds. Keys already present are overwritten.
void put_stats(nlohmann::json& record, std::string_view prefix, tevra_torrent_stats const& s) {
  record[key(prefix, "ast")] = s.active_seeding;
  record[key(prefix, "cst")] = s.seeding_count;
  record[key(prefix, "tst")] = s.seeding_seconds;
  record[key(prefix, "ttu")] = s.total_upload;
  record[key(prefix, "ttd")] = s.total_download;
  record[key(prefix, "ts")] = stats_time::to_text(s.timestamp);
}

void put_score(nlohmann::json& record, std::string_view prefix, tevra_score_context const& c) {
  record[key(prefix, "scr")] = c.score;
  record[key(prefix, "salgid")] = c.alg_id;
  record[key(prefix, "scsid")] = c.coeff_set_id;
}

}  // namespace velmora::stats_records
