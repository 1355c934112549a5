/*
 * Turns the facts about a finished torrent into the JSON body of an analytics event. on_piece
 * notes the active time at which progress marks are passed; completion_report later joins those
 * notes with the torrent status, the wallet counters and a salted hash byte. A missing timing is
 * reported as zeros.
 */
#include "app/session/completion_report.hpp"
#include "core/base/version.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <libtorrent/hasher.hpp>

#include "telemetry/analytics/analytics_reporter.hpp"

namespace velmora {
namespace {

// The shift rounds down to whole MiB: 5000000 bytes give 4.
std::int64_t mib(std::int64_t bytes) { return bytes >> 20; }
// The wallet's counters, as the report's signed numbers.
std::int64_t as_signed(std::uint64_t bytes) {
  // A counter above INT64_MAX would turn negative in the cast, so it is capped first.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

}  // namespace

void torrent_timing::on_piece(lt::torrent_status const& st) {
  std::int64_t const active = st.active_duration.count();
  // Zero means not yet recorded, so a piece finished at active time 0 leaves the field open for
  // the next one.
  if (first_piece == 0) first_piece = active;
  // Progress is in parts per million, 10000 being 1 %. If the first piece already brings 6 %, pct1
  // and pct5 get the same time.
  if (pct1 == 0 && st.progress_ppm >= 10000) pct1 = active;
  if (pct5 == 0 && st.progress_ppm >= 50000) pct5 = active;
  if (pct20 == 0 && st.progress_ppm >= 200000) {
    pct20 = active;
    seeds_at_20pct = st.num_seeds;
    leechers_at_20pct = st.num_peers - st.num_seeds;
  }
}

std::string salted_hash_byte(lt::sha1_hash const& info_hash) {
  lt::hasher h(info_hash.data(), static_cast<int>(info_hash.size()));
  h.update(completion_salt.data(), static_cast<int>(completion_salt.size()));
  lt::sha1_hash const digest = h.final();
  return fmt::format("{:02X}", static_cast<unsigned>(static_cast<unsigned char>(digest[0])));
}

nlohmann::json completion_report(completion_facts const& f) {
  auto const& st = f.status;
  torrent_timing const t = f.timing.value_or(torrent_timing{});
  bool const found = f.wallet.found;
  nlohmann::json j = nlohmann::json::object();
  j["action"] = fmt::format("{}.web_session.helper_completed.v{}.{}", analytics_version_tag(),
                            completion_report_version, version::build_number);
  j["version"] = completion_report_version;
  j["hv"] = f.wallet.version;
  j["sw"] = salted_hash_byte(f.info_hash);
  j["utkn"] = f.wallet_bucket < f.wallet_sample_percent ? 1 : 0;
  j["add"] = static_cast<std::int64_t>(st.added_time);
  j["done"] = static_cast<std::int64_t>(st.completed_time);
  // Upload per 1000 bytes downloaded, as an integer: 1500 up and 2000 down give 750. Without the
  // test, a torrent with no download would divide by zero.
  j["rat"] = st.all_time_download != 0 ? st.all_time_upload * 1000 / st.all_time_download : 0;
  j["sz"] = mib(f.total_size);
  for (char const* k : {"ur", "as", "ws", "ap", "wp"}) j[k] = 0;
  j["ttfb"] = t.first_piece;
  j["tt_1pct"] = t.pct1;
  j["tt_5pct"] = t.pct5;
  j["tt_20pct"] = t.pct20;
  j["s_conn_20pct"] = t.seeds_at_20pct;
  j["l_conn_20pct"] = t.leechers_at_20pct;
  j["dt"] = static_cast<std::int64_t>(st.active_duration.count());
  j["sw_tk"] = found;
  j["s_conn_100pct"] = st.num_seeds;
  j["l_conn_100pct"] = st.num_peers - st.num_seeds;
  j["s_lst_100pct"] = st.list_seeds;
  j["l_lst_100pct"] = st.list_peers - st.list_seeds;
  j["hic"] = 0;
  j["hsr"] = found ? 1 : 0;
  j["dh"] = mib(as_signed(f.wallet.wallet_download));
  j["dl"] = mib(as_signed(f.wallet.wallet_download + f.wallet.non_wallet_download));
  // Plain bytes here and in "uh", while "sz", "dh" and "dl" are in MiB.
  j["ul"] = st.all_time_upload;
  j["uh"] = as_signed(f.wallet.wallet_upload);
  return j;
}

}  // namespace velmora
