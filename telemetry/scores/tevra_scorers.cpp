/*
 * Implements the "v4" and "v5" scorers on top of the shared formula. Each scorer starts with its
 * own copy of the version's default coefficients, which apply_value_set may later replace. To
 * score, it reads them by name into an array, forms the age difference z and passes both to
 * tevra_formula::score, together with the previous score to carry on from. The versions differ in
 * z and in the coefficients needed for it.
 */
#include "telemetry/scores/tevra_scorers.hpp"

#include <array>

#include "telemetry/scores/tevra_formula.hpp"

namespace velmora {

namespace {

using definition_set = velmora::coefficient_definition_set;
using value_set = velmora::coefficient_value_set;
using type = definition_set::coefficient_type;

// The current values of names (in the order given) as numbers; false when
// one is missing.
template <std::size_t N>
bool read_numbers(value_set const& values, std::array<char const*, N> const& names,
                  std::array<double, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    type t{};
    value_set::value_holder v{};
    // A missing name leaves out partly filled, so callers must drop the array when this returns
    // false.
    if (values.get(names[i], t, v) != 0) return false;
    out[i] = velmora::coefficient_as_number(t, v);
  }
  return true;
}

// The order is fixed: the score methods pick coefficients by index, 0 to 2 for cx, cy and cz.
// Reordering the names would swap the terms without any error.
constexpr std::array<char const*, 3> v4_names{"cx", "cy", "cz"};
constexpr std::array<char const*, 5> v5_names{"cx", "cy", "cz", "ccurasl", "cprvasl"};

// Program-wide constants, made on first use.
definition_set const& v4_definitions() {
  // A function-local static is initialized once even when several threads arrive together, and the
  // returned reference stays valid until program exit. The id "v4" is what an incoming value set
  // must name as its definition set.
  static definition_set const defs(
      "v4", {{"cx", type::integer}, {"cy", type::integer}, {"cz", type::integer}});
  return defs;
}

definition_set const& v5_definitions() {
  static definition_set const defs("v5", {{"cx", type::integer},
                                          {"cy", type::integer},
                                          {"cz", type::integer},
                                          {"ccurasl", type::real},
                                          {"cprvasl", type::real}});
  return defs;
}

}  // namespace

// --- v4 ---------------------------------------------------------------------

tevra_v4_scorer::tevra_v4_scorer() : values_(default_values()) {}

std::string tevra_v4_scorer::name() const { return "v4"; }

tevra_scorer::coefficient_definition_set const& tevra_v4_scorer::coefficient_definitions() const {
  return v4_definitions();
}

tevra_scorer::coefficient_value_set const& tevra_v4_scorer::default_values() {
  // The values need the explicit std::int64_t: a plain int converts equally well to std::int64_t
  // and double, which makes the constructor call ambiguous. Scorers copy this set, so applying
  // other values to one scorer leaves the defaults as they are.
  static value_set const values("v4", v4_definitions(),
                                {{"cx", type::integer, std::int64_t{30}},
                                 {"cy", type::integer, std::int64_t{30}},
                                 {"cz", type::integer, std::int64_t{40}}});
  return values;
}

tevra_scorer::score_result tevra_v4_scorer::score(tevra_torrent_stats const& current,
                                                  tevra_torrent_stats const& previous,
                                                  tevra_score_context const& previous_context,
                                                  std::int64_t& out) const {
  std::array<double, 3> c{};
  // Returning before out is written keeps the promise that the score changes only with a computed
  // result.
  if (!read_numbers(values_, v4_names, c)) return score_result::missing_coefficient;
  namespace f = velmora::tevra_formula;
  // Example: 10 days of seeding over 2 torrents now and 8 days over 2 before give 10/2.1 − 8/2.1,
  // about 0.95. With cz = 40 the age term then adds about 17.7 points.
  double const z = f::seeding_age(current) - f::seeding_age(previous);
  out = f::score(current, previous, previous_context.score, c[0], c[1], c[2], z);
  return score_result::computed;
}

// --- v5 ---------------------------------------------------------------------

tevra_v5_scorer::tevra_v5_scorer() : values_(default_values()) {}

std::string tevra_v5_scorer::name() const { return "v5"; }

tevra_scorer::coefficient_definition_set const& tevra_v5_scorer::coefficient_definitions() const {
  return v5_definitions();
}

tevra_scorer::coefficient_value_set const& tevra_v5_scorer::default_values() {
  // "ccurasl" and "cprvasl" are reals, and a replacement set must send them as reals too, because
  // apply_value_set compares types and does not convert.
  static value_set const values("v5", v5_definitions(),
                                {{"cx", type::integer, std::int64_t{30}},
                                 {"cy", type::integer, std::int64_t{30}},
                                 {"cz", type::integer, std::int64_t{40}},
                                 {"ccurasl", type::real, 7.0},
                                 {"cprvasl", type::real, 7.0}});
  return values;
}

tevra_scorer::score_result tevra_v5_scorer::score(tevra_torrent_stats const& current,
                                                  tevra_torrent_stats const& previous,
                                                  tevra_score_context const& previous_context,
                                                  std::int64_t& out) const {
  std::array<double, 5> c{};
  if (!read_numbers(values_, v5_names, c)) return score_result::missing_coefficient;
  namespace f = velmora::tevra_formula;
  // Each age gets its own weight before the subtraction. With both at 7.0 this is seven times the
  // "v4" difference: 0.95 becomes about 6.67, and the age term with cz = 40 is already near its
  // limit, at about 39.9. Unequal weights give a nonzero z even when the average age has not
  // changed.
  double const z = c[3] * f::seeding_age(current) - c[4] * f::seeding_age(previous);
  out = f::score(current, previous, previous_context.score, c[0], c[1], c[2], z);
  return score_result::computed;
}

calculate_score_result tevra_v5_score_function(tevra_torrent_stats const& current,
                                               tevra_torrent_stats const& previous,
                                               tevra_score_context const& previous_context,
                                               tevra_score_context& out) {
  // A local scorer shares no changeable state between calls, and values applied to another scorer
  // have no effect here. The defaults hold all five names, so the lookup finds each of them.
  tevra_v5_scorer const scorer;
  return calculate_tevra_score(scorer, current, previous, previous_context, out)
             ? calculate_score_result::scorer_failed
             : calculate_score_result::success;
}

}  // namespace velmora
