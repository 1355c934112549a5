/*
 * Replaces a scorer's coefficients as a whole and runs its formula, reaching each version's data
 * through the virtual accessors. An incoming set is checked completely before the one assignment
 * that installs it. A calculation labels its result with the scorer's name and the id of the set
 * then in use.
 */
#include "telemetry/scores/tevra_scorer.hpp"

namespace velmora {

tevra_scorer::apply_result tevra_scorer::apply_value_set(coefficient_value_set const& incoming) {
  auto const& defs = coefficient_definitions();
  if (incoming.id().empty() || incoming.definition_set_id() != defs.id())
    return apply_result::wrong_id;
  if (incoming.size() != defs.size()) return apply_result::wrong_size;

  using result = coefficient_value_set::foreach_callback_result;
  auto const& current = coefficient_values();
  std::size_t accepted = 0;
  incoming.foreach ([&](std::string const& name, coefficient_value_set::coefficient_type type,
                        coefficient_value_set::value_holder const&) {
    coefficient_definition_set::coefficient_definition def;
    if (defs.get(name, def) != 0) return result::stop;
    if (current.check_type(name, type) != 0) return result::stop;
    ++accepted;
    return result::go_on;
  });
  // Names in a set are unique and the sizes are equal, so a full count means that each definition
  // has its value. For "v5" with "cx" sent as a real, "ccurasl" and "cprvasl" pass, "cx" stops the
  // walk, and 2 < 5 rejects the set.
  if (accepted < defs.size()) return apply_result::not_acceptable;
  coefficient_values() = incoming;
  return apply_result::applied;
}

bool calculate_tevra_score(tevra_scorer const& scorer, velmora::tevra_torrent_stats const& current,
                           velmora::tevra_torrent_stats const& previous,
                           velmora::tevra_score_context const& previous_context,
                           velmora::tevra_score_context& out) {
  std::int64_t score = -1;
  auto const r = scorer.score(current, previous, previous_context, score);
  // On failure out.score keeps what the caller had in it, while the name and set id below are
  // still filled in.
  if (r == tevra_scorer::score_result::computed) out.score = score;
  out.alg_id = scorer.name();
  out.coeff_set_id = scorer.coefficient_values().id();
  return r != tevra_scorer::score_result::computed;
}

}  // namespace velmora
