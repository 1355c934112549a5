#pragma once
// The two versions of the seeding-score formula. They differ only in the
// seeding-age term: "v4" takes the plain difference of the average ages,
// "v5" weighs the current and previous ages ("ccurasl", "cprvasl").
#include "telemetry/scores/tevra_scorer.hpp"

namespace velmora {

class tevra_v4_scorer : public tevra_scorer {
 public:
  // Starts with the version's default coefficients.
  tevra_v4_scorer();

  std::string name() const override;
  score_result score(tevra_torrent_stats const& current, tevra_torrent_stats const& previous,
                     tevra_score_context const& previous_context,
                     std::int64_t& score) const override;
  coefficient_definition_set const& coefficient_definitions() const override;
  coefficient_value_set& coefficient_values() override { return values_; }
  coefficient_value_set const& coefficient_values() const override { return values_; }

  // The version's program-wide defaults.
  static coefficient_value_set const& default_values();

 private:
  coefficient_value_set values_;
};

class tevra_v5_scorer : public tevra_scorer {
 public:
  tevra_v5_scorer();

  std::string name() const override;
  score_result score(tevra_torrent_stats const& current, tevra_torrent_stats const& previous,
                     tevra_score_context const& previous_context,
                     std::int64_t& score) const override;
  coefficient_definition_set const& coefficient_definitions() const override;
  coefficient_value_set& coefficient_values() override { return values_; }
  coefficient_value_set const& coefficient_values() const override { return values_; }

  static coefficient_value_set const& default_values();

 private:
  coefficient_value_set values_;
};

// The score function the statistics thread installs: a fresh "v5" scorer
// with its defaults for every calculation.
calculate_score_result tevra_v5_score_function(tevra_torrent_stats const& current,
                                               tevra_torrent_stats const& previous,
                                               tevra_score_context const& previous_context,
                                               tevra_score_context& out);

}  // namespace velmora
