// The seeding-score formulas against reference values worked out separately
// from the formulas, the coefficient sets and applying a set to a scorer.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "telemetry/scores/coefficient_sets.hpp"
#include "telemetry/scores/tevra_scorers.hpp"

namespace velmora {

namespace {

using velmora::calculate_score_result;
using velmora::coefficient_definition_set;
using velmora::coefficient_value_set;
using velmora::tevra_score_context;
using velmora::tevra_torrent_stats;
using type = coefficient_value_set::coefficient_type;

// Runs the v4 and v5 scorers on pairs of current and previous counters and compares the results
// with fixed numbers, extremes of the 64-bit range included. A scorer takes its coefficients from
// a value set, which is built against a definition set and normally goes in through
// apply_value_set. The later tests follow that path: a set applied and then used, a set with a
// gap, sets that are refused, and lookups in the sets themselves. Score contexts carry the score
// together with the names of the scorer and of the value set, so the names are compared along with
// the number.
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

// The table's rows fill this by position, so reordering the members would silently change the
// meaning of every row.
struct counters {
  std::int64_t active_seeding, seeding_count, seeding_seconds, torrent_count, total_upload,
      total_download;
};

// Copies by name, so the order of the members in tevra_torrent_stats does not matter to the table.
tevra_torrent_stats stats(counters const& c) {
  tevra_torrent_stats s;
  s.active_seeding = c.active_seeding;
  s.seeding_count = c.seeding_count;
  s.seeding_seconds = c.seeding_seconds;
  s.torrent_count = c.torrent_count;
  s.total_upload = c.total_upload;
  s.total_download = c.total_download;
  return s;
}

// One pair of counters is scored by both formulas. They agree in many rows; the row with 518400
// against 172800 seeding seconds tells them apart, taking a carried 50 to 80 under v4 and to 90
// under v5.
struct score_case {
  char const* name;
  counters current;
  counters previous;
  // The new score builds on this one and does not go below 0: the same fall in ratio and seeding
  // takes 500 to 473, a loss of 27, but leaves 0 at 0. At the other end, a carried max64 stays
  // max64 instead of wrapping.
  std::int64_t carried;  // the previous context's score
  std::int64_t v4;
  std::int64_t v5;
};

// Reference scores with the default coefficients.
score_case const score_table[] = {
    {"all zero", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0, 0, 0},
    {"first after reset, one seeding torrent",
     {1, 1, 86400, 1, 2500000000, 1250000000},
     {0, 0, 0, 0, 0, 0},
     0,
     73,
     96},
    {"first after reset, nothing seeding", {0, 0, 0, 2, 0, 700000000}, {0, 0, 0, 0, 0, 0}, 0, 1, 1},
    {"a typical day",
     {4, 5, 5184000, 7, 60000000000, 22000000000},
     {3, 4, 3456000, 6, 50000000000, 20000000000},
     1234,
     1280,
     1290},
    {"totals fell",
     {1, 1, 3600, 1, 1000, 1000},
     {2, 3, 90000, 4, 5000000000, 6000000000},
     10,
     0,
     0},
    {"ratio and seeding fall",
     {0, 10, 864000, 10, 1000000000, 1000000000},
     {10, 10, 864000, 10, 100000000000, 1000000000},
     0,
     0,
     0},
    {"ratio and seeding fall, score carried",
     {0, 10, 864000, 10, 1000000000, 1000000000},
     {10, 10, 864000, 10, 100000000000, 1000000000},
     500,
     473,
     473},
    {"damaged negative previous total",
     {0, 0, 0, 0, max64, 0},
     {0, 0, 0, 0, -1000000000000000000, 0},
     0,
     70,
     70},
    {"ages differ, v4 and v5 apart", {2, 2, 518400, 2, 0, 0}, {2, 2, 172800, 2, 0, 0}, 50, 80, 90},
    {"huge upload, volume capped", {1, 1, 1, 1, max64, 0}, {0, 0, 0, 0, 0, 0}, 0, 160, 160},
    {"huge previous age, exp overflows",
     {0, 0, 0, 0, 0, 0},
     {0, 0, 1000000000000, 0, 0, 0},
     100,
     60,
     60},
    {"huge download, both volumes capped",
     {5, 5, 432000, 5, max64, max64},
     {5, 5, 432000, 5, 0, 0},
     7,
     221,
     221},
    {"huge carried score",
     {1, 1, 86400, 1, 1000000000000, 1000000000000},
     {1, 1, 86400, 1, 0, 0},
     max64,
     max64,
     max64},
};

TEST(tevra_scores, match_the_reference_table) {
  tevra_v4_scorer const v4;
  tevra_v5_scorer const v5;
  for (auto const& c : score_table) {
    SCOPED_TRACE(c.name);
    // Both scorers get this same context. Its names say "v5" even for the v4 run, which must still
    // compute.
    tevra_score_context previous{c.carried, "v5", "v5"};
    // No row expects -7, so a scorer that reports success without writing its result is caught.
    std::int64_t s4 = -7, s5 = -7;
    ASSERT_EQ(v4.score(stats(c.current), stats(c.previous), previous, s4),
              tevra_scorer::score_result::computed);
    ASSERT_EQ(v5.score(stats(c.current), stats(c.previous), previous, s5),
              tevra_scorer::score_result::computed);
    EXPECT_EQ(s4, c.v4);
    EXPECT_EQ(s5, c.v5);

    // The statistics thread's function runs "v5" and names it.
    tevra_score_context out{-1, "old", "old"};
    EXPECT_EQ(velmora::tevra_v5_score_function(stats(c.current), stats(c.previous), previous, out),
              calculate_score_result::success);
    // The comparison covers the names as well, so both "old" strings must have been replaced along
    // with the -1.
    EXPECT_EQ(out, (tevra_score_context{c.v5, "v5", "v5"}));
  }
}

TEST(tevra_scores, round_half_away_from_zero_with_only_the_volume_terms) {
  // With cx, cy and cz at 0 only the volume terms and the carried score are
  // left, so the rounding can be seen exactly.
  struct row {
    // In these rows each 1250000000 uploaded is worth one point.
    std::int64_t upload;
    std::int64_t score;
  };
  // 3125000000 is exactly 2.5 points and must give 3, where rounding half to even would give 2.
  // 3124875000 is 2.4999 and gives 2, and 1875000000 is 1.5 and gives 2.
  row const rows[] = {{3125000000, 3}, {3124875000, 2}, {3125000001, 3}, {1875000000, 2}};
  tevra_v4_scorer v4;
  tevra_v5_scorer v5;
  // The set is built from the scorer's own definitions because apply_value_set refuses one made
  // for another version.
  ASSERT_EQ(v4.apply_value_set(coefficient_value_set("zero", v4.coefficient_definitions(),
                                                     {{"cx", type::integer, std::int64_t{0}},
                                                      {"cy", type::integer, std::int64_t{0}},
                                                      {"cz", type::integer, std::int64_t{0}}})),
            tevra_scorer::apply_result::applied);
  // v5 defines two more coefficients than v4. They have to be present for the set to count as
  // complete, though their 7.0 has no effect on the scores here.
  ASSERT_EQ(v5.apply_value_set(coefficient_value_set("zero", v5.coefficient_definitions(),
                                                     {{"cx", type::integer, std::int64_t{0}},
                                                      {"cy", type::integer, std::int64_t{0}},
                                                      {"cz", type::integer, std::int64_t{0}},
                                                      {"ccurasl", type::real, 7.0},
                                                      {"cprvasl", type::real, 7.0}})),
            tevra_scorer::apply_result::applied);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.upload);
    // Only the upload is set below, so the expected scores depend on the other counters starting
    // at zero.
    tevra_torrent_stats current;
    current.total_upload = r.upload;
    std::int64_t s4 = -1, s5 = -1;
    // The return value is not looked at; a call that fails to write leaves -1, which matches no
    // row.
    v4.score(current, {}, {}, s4);
    v5.score(current, {}, {}, s5);
    EXPECT_EQ(s4, r.score);
    EXPECT_EQ(s5, r.score);
  }
  // The applied set now names the scorer's coefficients in results.
  tevra_score_context out;
  // The result is true on failure, so false here means that a score was computed.
  EXPECT_FALSE(calculate_tevra_score(v5, {}, {}, {}, out));
  EXPECT_EQ(out, (tevra_score_context{0, "v5", "zero"}));
}

TEST(tevra_scores, a_missing_coefficient_keeps_the_old_score_but_renames_it) {
  tevra_v5_scorer scorer;
  // Assigning through the reference bypasses apply_value_set, which would turn down a set with
  // cprvasl left out. That is how the scorer gets into a state where a lookup fails while scoring.
  scorer.coefficient_values() = coefficient_value_set("partial", scorer.coefficient_definitions(),
                                                      {{"cx", type::integer, std::int64_t{30}},
                                                       {"cy", type::integer, std::int64_t{30}},
                                                       {"cz", type::integer, std::int64_t{40}},
                                                       {"ccurasl", type::real, 7.0}});
  std::int64_t score = 42;
  EXPECT_EQ(scorer.score({}, {}, {}, score), tevra_scorer::score_result::missing_coefficient);
  // A failed run must not touch the caller's score, since calculate_tevra_score goes on to report
  // the old one.
  EXPECT_EQ(score, 42);

  tevra_score_context out{17, "old", "old"};
  EXPECT_TRUE(calculate_tevra_score(scorer, {}, {}, {}, out));
  // The 17 survives while both names change, so the names in a context do not prove that its score
  // was computed with them.
  EXPECT_EQ(out, (tevra_score_context{17, "v5", "partial"}));
}

TEST(tevra_scores, apply_value_set_accepts_only_a_complete_set_of_the_same_version) {
  auto const& defs = tevra_v4_scorer().coefficient_definitions();
  struct row {
    char const* name;
    coefficient_value_set set;
    tevra_scorer::apply_result expected;
  };
  // The refusals show an order of checks. The v5 defaults hold five values against v4's three, so
  // they are wrong in size too, yet the answer is wrong_id: the id is compared before the size.
  // Names and types decide only once the count fits, as in the last two rows with three values
  // each.
  row const rows[] = {
      {"copy of the defaults", tevra_v4_scorer::default_values(),
       tevra_scorer::apply_result::applied},
      {"empty id",
       coefficient_value_set("", defs,
                             {{"cx", type::integer, std::int64_t{1}},
                              {"cy", type::integer, std::int64_t{1}},
                              {"cz", type::integer, std::int64_t{1}}}),
       tevra_scorer::apply_result::wrong_id},
      {"other version", tevra_v5_scorer::default_values(), tevra_scorer::apply_result::wrong_id},
      {"one value short",
       coefficient_value_set(
           "s", defs,
           {{"cx", type::integer, std::int64_t{1}}, {"cy", type::integer, std::int64_t{1}}}),
       tevra_scorer::apply_result::wrong_size},
      {"an undefined name",
       coefficient_value_set("s", defs,
                             {{"cx", type::integer, std::int64_t{1}},
                              {"cy", type::integer, std::int64_t{1}},
                              {"cw", type::integer, std::int64_t{1}}}),
       tevra_scorer::apply_result::not_acceptable},
      {"another type",
       coefficient_value_set("s", defs,
                             {{"cx", type::integer, std::int64_t{1}},
                              {"cy", type::real, 1.0},
                              {"cz", type::integer, std::int64_t{1}}}),
       tevra_scorer::apply_result::not_acceptable},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh scorer for each row keeps an applied set from hiding what a later refused one did.
    tevra_v4_scorer scorer;
    EXPECT_EQ(scorer.apply_value_set(r.set), r.expected);
    // Only an applied set changes the coefficients.
    coefficient_value_set const& now = scorer.coefficient_values();
    // A refused set must leave the defaults in place as a whole, ids included.
    coefficient_value_set const& want = r.expected == tevra_scorer::apply_result::applied
                                            ? r.set
                                            : tevra_v4_scorer::default_values();
    EXPECT_EQ(now.id(), want.id());
    EXPECT_EQ(now.definition_set_id(), want.definition_set_id());
    std::string seen;
    now.foreach (
        [&](std::string const& name, type t, coefficient_value_set::value_holder const& v) {
          seen += name + "=" + std::to_string(velmora::coefficient_as_number(t, v)) + ";";
          return coefficient_value_set::foreach_callback_result::go_on;
        });
    // One string serves all rows because the only set that is applied is a copy of the defaults.
    // Had the row with the empty id slipped through, this would start with "cx=1.000000;".
    // std::to_string prints six decimals, and the visit goes in name order.
    EXPECT_EQ(seen, "cx=30.000000;cy=30.000000;cz=40.000000;");
  }
}

TEST(tevra_scores, coefficient_sets_look_up_by_name_in_byte_order) {
  // "b" is defined twice with different types, so the lookup below can tell which of the two was
  // kept.
  coefficient_definition_set const defs(
      "d", {{"b", type::integer}, {"a", type::real}, {"b", type::real}});
  EXPECT_EQ(defs.size(), 2u);
  coefficient_definition_set::coefficient_definition def;
  ASSERT_EQ(defs.get("b", def), 0);
  EXPECT_EQ(def.type, type::integer);  // a later duplicate is ignored
  // get answers 0 for a name it found and 1 for one it did not.
  EXPECT_EQ(defs.get("c", def), 1);

  // "B" is not in the definitions, and the constructor still keeps it, as the visit below shows.
  // Comparing a set with its definitions is left to apply_value_set.
  coefficient_value_set const values("v", defs,
                                     {{"b", type::integer, std::int64_t{-3}},
                                      {"a", type::real, 2.5},
                                      {"B", type::integer, std::int64_t{9}}});
  EXPECT_EQ(values.definition_set_id(), "d");
  EXPECT_EQ(values.check_type("a", type::real), 0);
  EXPECT_EQ(values.check_type("x", type::real), 1);
  // Three answers are possible: 0 for a matching type, 1 for an unknown name and 2 for a known
  // name of another type.
  EXPECT_EQ(values.check_type("a", type::integer), 2);
  type t{};
  coefficient_value_set::value_holder v{};
  ASSERT_EQ(values.get("b", t, v), 0);
  EXPECT_EQ(velmora::coefficient_as_number(t, v), -3.0);
  EXPECT_EQ(values.get("c", t, v), 1);

  std::string order;
  values.foreach ([&](std::string const& name, type, coefficient_value_set::value_holder const&) {
    order += name;
    return name == "a" ? coefficient_value_set::foreach_callback_result::stop
                       : coefficient_value_set::foreach_callback_result::go_on;
  });
  EXPECT_EQ(order, "Ba");  // upper case sorts first; the visit stops after "a"

  // An empty callback throws only when it is called, which takes at least one value.
  EXPECT_THROW(values.foreach ({}), std::bad_function_call);
  // With no values there is nothing to visit, so the same empty callback goes unnoticed.
  EXPECT_NO_THROW(coefficient_value_set("e", "d").foreach ({}));
}

}  // namespace

}  // namespace velmora
