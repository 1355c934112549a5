/*
 * Keeps seeding totals that outlive removed torrents, scores the present totals against a stored
 * base and fills reports with both. The first add_removed_torrent or calculate loads the stored
 * state, or resets it. A successful calculate takes a snapshot, scores it, writes the reports,
 * remembers the result and, once the base is a day old, makes that result the new base. The
 * removed totals and the base are written to the store, while the latest snapshot lives only in
 * memory until it becomes the base. The operations take mutex_; the helpers they call do not lock
 * and rely on that.
 */
#include "telemetry/stats/tevra_stats_calculator.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "telemetry/stats/stats_records.hpp"
#include "telemetry/stats/stats_time.hpp"

namespace velmora {

namespace {

using boost::posix_time::ptime;
using calculate_score_result = velmora::calculate_score_result;

// The score function of a calculator that has been given none.
calculate_score_result no_score_function(velmora::tevra_torrent_stats const&,
                                         velmora::tevra_torrent_stats const&,
                                         velmora::tevra_score_context const&,
                                         velmora::tevra_score_context&) {
  // Any result but success makes calculate return early, so without an installed function no
  // report is filled and no base moves.
  return calculate_score_result::no_score_function;
}

std::int64_t seconds(lt::seconds const& d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// How much of a stored text goes into the log.
constexpr std::size_t max_logged_text = 64;

}  // namespace

tevra_stats_calculator::tevra_stats_calculator(velmora::save_settings_interface& store,
                                               std::uint32_t build_version,
                                               std::shared_ptr<spdlog::logger> log)
    : store_(store),
      build_version_(build_version),
      log_(std::move(log)),
      score_function_(&no_score_function) {}

// This has to come before the first add_removed_torrent or calculate: load compares the version
// once and returns at once on later calls.
void tevra_stats_calculator::set_reset_version(std::uint32_t version) {
  std::lock_guard lock(mutex_);
  min_reset_version_ = version;
}

void tevra_stats_calculator::set_score_function(score_function const& f) {
  std::lock_guard lock(mutex_);
  score_function_ = f;
}

// --- persisted state --------------------------------------------------------

ptime tevra_stats_calculator::read_stamp(char const* key) {
  std::string const text = store_.get_str(key, "");
  // from_text stands on the left of the && below so that the stamp is parsed even when there is no
  // logger.
  ptime t;
  // An unreadable stamp counts as none, as an empty one does; the load runs
  // once per object, so this is logged once.
  if (!velmora::stats_time::from_text(text, t) && log_)
    log_->error("Unreadable time stamp in {}: '{}'", key, text.substr(0, max_logged_text));
  return t;
}

// The active count is not written, because removals never add to it. The keys must match those in
// read_stored and reset.
void tevra_stats_calculator::write_removed() {
  std::array<velmora::setting_value, 6> const values{{
      {"count_seeding_torrents", removed_.seeding_count},
      {"total_deleted_seeding_torrents_time", removed_.seeding_seconds},
      {"count_deleted_torrents", removed_.torrent_count},
      {"deleted_torrents_total_upload", removed_.total_upload},
      {"deleted_torrents_total_download", removed_.total_download},
      {"stats_timestamp", velmora::stats_time::to_text(removed_.timestamp)},
  }};
  store_.set_many(values);
}

// The names mislead: the "prev_deleted_" and "prev_total_deleted_" keys hold the whole totals of
// the base snapshot, torrents present at that time included. "active_seeding_torrents" belongs to
// this group too, although it has no "prev_" in front.
void tevra_stats_calculator::write_previous() {
  std::array<velmora::setting_value, 10> const values{{
      {"active_seeding_torrents", previous_.active_seeding},
      {"prev_count_seeding_torrents", previous_.seeding_count},
      {"prev_total_deleted_seeding_torrents_time", previous_.seeding_seconds},
      {"prev_count_deleted_torrents", previous_.torrent_count},
      {"prev_deleted_torrents_total_upload", previous_.total_upload},
      {"prev_deleted_torrents_total_download", previous_.total_download},
      {"prev_tevra_score", previous_context_.score},
      {"prev_tevra_score_alg_id", previous_context_.alg_id},
      {"prev_tevra_score_coeff_set_id", previous_context_.coeff_set_id},
      {"prev_stats_timestamp", velmora::stats_time::to_text(previous_.timestamp)},
  }};
  store_.set_many(values);
}

void tevra_stats_calculator::reset(ptime now) {
  removed_ = {};
  current_context_ = {};
  previous_ = {};
  previous_context_ = {};
  reset_time_ = now;
  reset_time_text_ = velmora::stats_time::to_text(now);
  // Storing the running build's version lets the next load keep the state, as long as the minimum
  // reset version is not above it.
  reset_version_ = build_version_;
  // Both groups and the reset marker in one change: a save never holds a
  // reset marker without the zeroed totals, nor half a group.
  std::array<velmora::setting_value, 18> const values{{
      {"count_seeding_torrents", std::int64_t{0}},
      {"total_deleted_seeding_torrents_time", std::int64_t{0}},
      {"count_deleted_torrents", std::int64_t{0}},
      {"deleted_torrents_total_upload", std::int64_t{0}},
      {"deleted_torrents_total_download", std::int64_t{0}},
      {"stats_timestamp", velmora::stats_time::to_text(ptime())},
      {"active_seeding_torrents", std::int64_t{0}},
      {"prev_count_seeding_torrents", std::int64_t{0}},
      {"prev_total_deleted_seeding_torrents_time", std::int64_t{0}},
      {"prev_count_deleted_torrents", std::int64_t{0}},
      {"prev_deleted_torrents_total_upload", std::int64_t{0}},
      {"prev_deleted_torrents_total_download", std::int64_t{0}},
      {"prev_tevra_score", std::int64_t{0}},
      {"prev_tevra_score_alg_id", std::string()},
      {"prev_tevra_score_coeff_set_id", std::string()},
      {"prev_stats_timestamp", velmora::stats_time::to_text(ptime())},
      {"reset_version", static_cast<std::int64_t>(build_version_)},
      {"reset_ts", reset_time_text_},
  }};
  store_.set_many(values);
}

// Reads back the keys of write_removed and write_previous; a key that is not in the store gives 0
// or empty text. It overwrites the totals in memory, so it must run before anything is added to
// them.
void tevra_stats_calculator::read_stored() {
  removed_.seeding_count = store_.get_int("count_seeding_torrents", 0);
  removed_.seeding_seconds = store_.get_int("total_deleted_seeding_torrents_time", 0);
  removed_.torrent_count = store_.get_int("count_deleted_torrents", 0);
  removed_.total_upload = store_.get_int("deleted_torrents_total_upload", 0);
  removed_.total_download = store_.get_int("deleted_torrents_total_download", 0);
  removed_.timestamp = read_stamp("stats_timestamp");
  // The current score is not stored, so it stays 0 until a calculation succeeds.
  current_context_.score = 0;

  previous_.active_seeding = store_.get_int("active_seeding_torrents", 0);
  previous_.seeding_count = store_.get_int("prev_count_seeding_torrents", 0);
  previous_.seeding_seconds = store_.get_int("prev_total_deleted_seeding_torrents_time", 0);
  previous_.torrent_count = store_.get_int("prev_count_deleted_torrents", 0);
  previous_.total_upload = store_.get_int("prev_deleted_torrents_total_upload", 0);
  previous_.total_download = store_.get_int("prev_deleted_torrents_total_download", 0);
  previous_context_.score = store_.get_int("prev_tevra_score", 0);
  previous_context_.alg_id = store_.get_str("prev_tevra_score_alg_id", "");
  previous_context_.coeff_set_id = store_.get_str("prev_tevra_score_coeff_set_id", "");
  previous_.timestamp = read_stamp("prev_stats_timestamp");
}

void tevra_stats_calculator::load(ptime now) {
  if (loaded_) return;
  ptime const reset_ts = read_stamp("reset_ts");
  std::int64_t const stored_version = store_.get_int("reset_version", 0);
  // A stored version equal to the minimum is kept: with a minimum of 5, state from version 5 is
  // read and state from version 4 is reset. A store with no reset stamp is reset whatever its
  // version.
  if (stored_version < static_cast<std::int64_t>(min_reset_version_) ||
      reset_ts.is_not_a_date_time()) {
    reset(now);
  } else {
    reset_time_ = reset_ts;
    // The stored text is kept as it is, so reports repeat exactly what the settings hold.
    reset_time_text_ = store_.get_str("reset_ts", "");
    reset_version_ = static_cast<std::uint32_t>(stored_version);
    read_stored();
  }
  // Set last, so that a load cut short by an exception is tried again by the next call.
  loaded_ = true;
}

// --- operations -------------------------------------------------------------

void tevra_stats_calculator::add_removed_torrent(lt::torrent_status const& st, ptime now) {
  std::lock_guard lock(mutex_);
  // Must come before the additions: a later load would replace them with the stored totals, and
  // write_removed would have overwritten the stored totals with this one torrent.
  load(now);
  // The same split as in snapshot: an unfinished torrent adds only to the torrent count and the
  // byte totals, so removing a torrent does not make the overall totals drop.
  if (st.is_finished) {
    removed_.seeding_count += 1;
    removed_.seeding_seconds += seconds(st.finished_duration);
  }
  removed_.torrent_count += 1;
  removed_.total_upload += st.all_time_upload;
  removed_.total_download += st.all_time_download;
  // Later reports measure their segment duration from this moment.
  removed_.timestamp = now;
  write_removed();
}

// Adds the listed torrents to the removed totals. A torrent must not be in both, or it is counted
// twice.
tevra_stats_calculator::tevra_torrent_stats tevra_stats_calculator::snapshot(
    std::vector<lt::torrent_status> const& torrents, ptime now) const {
  tevra_torrent_stats s;
  for (auto const& st : torrents) {
    s.total_upload += st.all_time_upload;
    s.total_download += st.all_time_download;
    // The bytes are summed above this line because unfinished torrents count towards traffic as
    // well.
    if (!st.is_finished) continue;
    s.seeding_count += 1;
    s.seeding_seconds += seconds(st.finished_duration);
    bool const paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
    bool const seeding_state =
        st.state == lt::torrent_status::finished || st.state == lt::torrent_status::seeding;
    // A paused finished torrent still counts in seeding_count and seeding_seconds, but not as
    // active.
    if (!paused && seeding_state) s.active_seeding += 1;
  }
  s.seeding_count += removed_.seeding_count;
  s.seeding_seconds += removed_.seeding_seconds;
  s.total_upload += removed_.total_upload;
  s.total_download += removed_.total_download;
  // With 3 torrents listed, 2 of them finished, and 2 removed earlier, 1 of them finished,
  // torrent_count is 5 and seeding_count is 3.
  s.torrent_count = static_cast<std::int64_t>(torrents.size()) + removed_.torrent_count;
  s.timestamp = now;
  return s;
}

void tevra_stats_calculator::put_report(nlohmann::json& report, tevra_torrent_stats const& s,
                                        tevra_score_context const& c) const {
  // Keyed writes throw on an array or a plain value, so those are replaced; an existing object
  // keeps its other members.
  if (!report.is_object()) report = nlohmann::json::object();
  std::int64_t segment = 0;
  // Without a recorded removal there is no start time and the duration stays 0. With the last
  // removal at 08:00 and the snapshot at 09:30 it is 5400 seconds.
  if (!removed_.timestamp.is_special() && !s.timestamp.is_special())
    segment = (s.timestamp - removed_.timestamp).total_seconds();
  report["lifetime_segment_duration"] = segment;
  velmora::stats_records::put_stats(report, "cur", s);
  velmora::stats_records::put_stats(report, "prv", previous_);
  velmora::stats_records::put_score(report, "cur", c);
  velmora::stats_records::put_score(report, "prv", previous_context_);
  report["rstts"] = reset_time_text_;
  report["rstver"] = reset_version_;
}

void tevra_stats_calculator::roll_over_if_due() {
  // With no base yet, as after a reset, the first successful calculation becomes the base at once.
  bool due = previous_.timestamp.is_not_a_date_time();
  if (!due && !last_.timestamp.is_special()) {
    // The limit is inclusive: a base from 08:00 is replaced by a snapshot taken at 08:00 the next
    // day, but not by one taken at 07:59.
    auto const age = last_.timestamp - previous_.timestamp;
    // A previous snapshot from the future (the clock was set back) can't be
    // a day-old base: start a new day from this one.
    due = age >= boost::posix_time::hours(24) || age.is_negative();
  }
  if (!due) return;
  // Snapshot and score move together, because the next score is this score plus the change since
  // this snapshot. Between roll-overs each calculation starts from the same base, so calculating
  // more often does not add the same growth twice.
  previous_ = last_;
  previous_context_ = current_context_;
  write_previous();
}

calculate_score_result tevra_stats_calculator::calculate(
    std::vector<lt::torrent_status> const& torrents, ptime now, nlohmann::json& report,
    nlohmann::json& torrent_report) {
  std::lock_guard lock(mutex_);
  load(now);
  tevra_torrent_stats const s = snapshot(torrents, now);
  tevra_score_context c;
  // The function runs while mutex_ is held and sees the base from before any roll-over. If it
  // fails, both reports, the last snapshot and the base stay as they were.
  auto const result = score_function_(s, previous_, previous_context_, c);
  if (result != calculate_score_result::success) return result;

  // The report shows what the score was computed against, so it is filled
  // before the roll-over.
  put_report(report, s, c);
  if (!torrent_report.is_object()) torrent_report = nlohmann::json::object();
  torrent_report["active_seeding_torrents"] = s.active_seeding;

  // Both are set before roll_over_if_due, which takes its age check and the new base from them.
  last_ = s;
  current_context_ = c;
  roll_over_if_due();
  return calculate_score_result::success;
}

// Does not load the stored state, so before the first successful calculation the returned stamp is
// "not-a-date-time". Right after a roll-over the "cur" and "prv" groups are equal, while the
// report of that same calculation still shows the older base.
std::string tevra_stats_calculator::export_stats(nlohmann::json& record) {
  std::lock_guard lock(mutex_);
  if (!record.is_object()) record = nlohmann::json::object();
  velmora::stats_records::put_score(record, "cur", current_context_);
  velmora::stats_records::put_score(record, "prv", previous_context_);
  velmora::stats_records::put_stats(record, "cur", last_);
  velmora::stats_records::put_stats(record, "prv", previous_);
  return velmora::stats_time::to_text(last_.timestamp);
}

// Selects the removed totals with 0 and the base snapshot with 1; any other number returns false
// and leaves out untouched. It does not load the stored state either.
bool tevra_stats_calculator::get_stats(int which, tevra_torrent_stats& out) {
  std::lock_guard lock(mutex_);
  if (which == 0) {
    out = removed_;
  } else if (which == 1) {
    out = previous_;
  } else {
    return false;
  }
  return true;
}

}  // namespace velmora
