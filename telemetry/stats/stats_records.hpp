#pragma once
// The keys of the seeding-statistics records: a prefix ("cur", "prv")
// followed by a stem.
#include <string_view>

#include <nlohmann/json.hpp>

#include "telemetry/scores/tevra_score_types.hpp"

namespace velmora::stats_records {

// "ast", "cst", "tst", "ttu", "ttd", "ts" (the torrent count is not reported).
void put_stats(nlohmann::json& record, std::string_view prefix, tevra_torrent_stats const& s);
// "scr", "salgid", "scsid".
void put_score(nlohmann::json& record, std::string_view prefix, tevra_score_context const& c);

}  // namespace velmora::stats_records
