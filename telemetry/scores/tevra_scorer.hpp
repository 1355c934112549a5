#pragma once
// A scorer: one version of the seeding-score formula with its named
// coefficients. The versions derive from this base.
#include <cstdint>
#include <string>

#include "telemetry/scores/coefficient_sets.hpp"
#include "telemetry/scores/tevra_score_types.hpp"

namespace velmora {

class tevra_scorer {
 public:
  using coefficient_definition_set = velmora::coefficient_definition_set;
  using coefficient_value_set = velmora::coefficient_value_set;
  using tevra_torrent_stats = velmora::tevra_torrent_stats;
  using tevra_score_context = velmora::tevra_score_context;

  enum class score_result : std::int32_t { computed = 0, missing_coefficient = 1 };
  enum class apply_result : std::int32_t {
    applied = 0,
    wrong_id = 2,        // empty id, or meant for another definition set
    wrong_size = 3,      // not one value per definition
    not_acceptable = 4,  // an unknown name or a value of another type
  };

  virtual ~tevra_scorer() = default;

  // The version string ("v4", "v5").
  virtual std::string name() const = 0;
  // The new score of current against previous, carried on from the previous
  // context's score. Writes score only when it returns computed.
  virtual score_result score(tevra_torrent_stats const& current,
                             tevra_torrent_stats const& previous,
                             tevra_score_context const& previous_context,
                             std::int64_t& score) const = 0;
  virtual coefficient_definition_set const& coefficient_definitions() const = 0;
  virtual coefficient_value_set& coefficient_values() = 0;
  virtual coefficient_value_set const& coefficient_values() const = 0;

  // Replaces the current coefficients with a complete set of the same version
  // and types; leaves them unchanged on every other result.
  apply_result apply_value_set(coefficient_value_set const& incoming);

 protected:
  tevra_scorer() = default;
  tevra_scorer(tevra_scorer const&) = default;
  tevra_scorer& operator=(tevra_scorer const&) = default;
};

// Runs the scorer: out gets the score (only when it was computed), the
// scorer's name and its coefficient set's id. True on error.
bool calculate_tevra_score(tevra_scorer const& scorer, velmora::tevra_torrent_stats const& current,
                           velmora::tevra_torrent_stats const& previous,
                           velmora::tevra_score_context const& previous_context,
                           velmora::tevra_score_context& out);

}  // namespace velmora
