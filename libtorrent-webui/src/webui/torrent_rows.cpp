/*
 * Turns a libtorrent status snapshot into JSON arrays whose columns are known by position alone,
 * so the order of the appends is the format. torrent_row computes its derived columns through the
 * small functions above it and copies the others from the snapshot; the two append functions add
 * finished rows to a caller's array. Nothing is kept between calls.
 */
#include "libtorrent-webui/src/webui/torrent_rows.hpp"

#include <charconv>
#include <cstdlib>

#include <libtorrent/torrent_info.hpp>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/webui/torrent_status_text.hpp"

namespace velmora {
namespace {

// A float as the double with the same shortest decimal form, so that the
// JSON text shows the single-precision value (333.33334) rather than its
// binary expansion (333.3333435058594).
double as_short_double(float v) {
  char buf[32];
  // to_chars writes no terminating zero, so one byte of the buffer is held back for the one strtod
  // needs.
  auto const r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::int64_t total_size(lt::torrent_status const& st) {
  // torrent_file is a weak pointer: the lock keeps the metadata alive while it is read, and a size
  // of 0 stands for metadata that is gone or not yet valid.
  auto const ti = st.torrent_file.lock();
  return ti && ti->is_valid() ? ti->total_size() : 0;
}

}  // namespace

std::uint32_t torrent_status_bits(lt::torrent_status const& st, bool has_error) {
  std::uint32_t bits = 0;
  int const state = static_cast<int>(st.state);
  if (st.has_metadata) bits |= 128;
  if (!(st.flags & lt::torrent_flags::paused)) {
    // An unpaused, auto-managed torrent in state 3 with metadata and no error gives 128 + 1 + 8 +
    // 64 = 201.
    if (state >= 2 && state <= 5) bits |= 1;
    bits |= state < 2 ? 2 : 8;
  } else {
    bits |= 8;
  }
  if (has_error) bits |= 16;
  if (st.flags & lt::torrent_flags::auto_managed) bits |= 64;
  return bits;
}

float torrent_ratio_thousandths(lt::torrent_status const& st) {
  if (st.all_time_download == 0) return 0.0f;
  return static_cast<float>(st.all_time_upload) * 1000.0f /
         static_cast<float>(st.all_time_download);
}

std::int64_t torrent_availability(lt::torrent_status const& st) {
  if (st.distributed_full_copies < 0) return 0;
  // Widened before multiplying, since 32768 full copies would already overflow an int. The
  // fraction is in thousandths: 2 copies and 500 give 131072 + 32768 = 163840.
  return std::int64_t{st.distributed_full_copies} * 65536 +
         std::int64_t{st.distributed_fraction} * 65536 / 1000;
}

std::int64_t torrent_eta(lt::torrent_status const& st) {
  if (st.download_payload_rate <= 0) return 0;
  // Whole seconds, rounded down: 1000 bytes left at 300 bytes/s give 3, and less than one second
  // left gives 0.
  return (st.total_wanted - st.total_wanted_done) / st.download_payload_rate;
}

nlohmann::json torrent_row(lt::torrent_status const& st, std::string_view error_text,
                           std::int32_t list_mode) {
  std::string const hash = torrent_key_hex(st.info_hashes);
  nlohmann::json row = nlohmann::json::array();
  auto& a = row.get_ref<nlohmann::json::array_t&>();
  a.reserve(30);
  a.emplace_back(hash);
  a.emplace_back(torrent_status_bits(st, !error_text.empty()));
  a.emplace_back(st.name.empty() ? hash : st.name);
  a.emplace_back(total_size(st));
  // Parts per million become whole thousandths, rounded down: 456789 gives 456.
  a.emplace_back(st.progress_ppm / 1000);
  a.emplace_back(st.all_time_download);
  a.emplace_back(st.all_time_upload);
  a.emplace_back(as_short_double(torrent_ratio_thousandths(st)));
  a.emplace_back(st.upload_payload_rate);
  a.emplace_back(st.download_payload_rate);
  a.emplace_back(torrent_eta(st));
  a.emplace_back("");
  a.emplace_back(st.num_peers - st.num_seeds);
  a.emplace_back(st.list_peers - st.list_seeds);
  a.emplace_back(st.num_seeds);
  a.emplace_back(st.list_seeds);
  a.emplace_back(torrent_availability(st));
  a.emplace_back(static_cast<int>(st.queue_position));
  a.emplace_back(st.total_wanted - st.total_wanted_done);
  a.emplace_back("");
  a.emplace_back("");
  a.emplace_back("");
  a.emplace_back(hash);
  a.emplace_back(static_cast<std::int64_t>(st.added_time));
  a.emplace_back(static_cast<std::int64_t>(st.completed_time));
  a.emplace_back("");
  a.emplace_back(st.save_path);
  a.emplace_back(0);
  a.emplace_back("");
  if (list_mode > 0) {
    // Repeats columns 20 to 29 with the status text in place of the empty column 22, the one place
    // the row carries that text. A change to those columns must be made here too.
    a.emplace_back(nlohmann::json::array({"", "", torrent_status_text(st, error_text), hash,
                                          static_cast<std::int64_t>(st.added_time),
                                          static_cast<std::int64_t>(st.completed_time), "",
                                          st.save_path, 0, ""}));
  }
  return row;
}

void append_torrent_row(nlohmann::json& rows, lt::torrent_status const& st,
                        std::string_view error_text, std::int32_t list_mode) {
  // get_ref throws unless rows is already an array; a null value is not turned into one.
  rows.get_ref<nlohmann::json::array_t&>().push_back(torrent_row(st, error_text, list_mode));
}

void append_dialog_row(nlohmann::json& rows, lt::torrent_status const& st) {
  std::string const hash = torrent_key_hex(st.info_hashes);
  rows.push_back(
      nlohmann::json::array({hash, st.name.empty() ? hash : st.name, st.num_peers - st.num_seeds,
                             st.list_peers - st.list_seeds, st.num_seeds, st.list_seeds}));
}

}  // namespace velmora
