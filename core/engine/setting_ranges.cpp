#include "core/engine/setting_ranges.hpp"

#include <array>
#include <climits>
#include <string_view>
#include <vector>

#include "core/engine/alert_categories.hpp"

namespace velmora::engine {
namespace {

struct range_row {
  std::string_view name;
  value_range range;
};

constexpr std::int64_t int_max = INT_MAX;
constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;
constexpr std::int64_t year = 365 * 24 * 3600;

// libtorrent 2.0 no longer reads these (the disk cache is the OS page cache,
// the BitTyrant choker, the half-open limit and the old thread settings are
// gone): any value is harmless. The settings API still shows and stores them.
constexpr value_range ignored{INT_MIN, int_max};
// Seconds. A year keeps every product libtorrent forms with them (reconnect
// time × fail count, intervals × torrents) inside 32 bits.
constexpr value_range seconds{0, year};
// Seconds of a timer or periodic step that must not fire on every tick.
constexpr value_range interval{1, year};
// An upper limit only (libtorrent never allocates up front for it); -1 where
// libtorrent documents it as "unlimited".
constexpr value_range count{0, int_max};
constexpr value_range limit{-1, int_max};
constexpr value_range port{0, 65535};
constexpr value_range percent{0, 100};
// Bytes per second; 0 is no limit, and a negative limit is no rate at all.
constexpr value_range rate{0, int_max};
// Buffers that grow to this size for a single peer, tracker or web seed.
constexpr value_range buffer{16 * kib, 256 * mib};
constexpr value_range socket_buffer{0, 64 * mib};
// Disk and hash threads: libtorrent starts them on demand up to this number,
// so a large value starts that many threads as soon as torrents are checked.
// No disk thread while hash threads run strands the disk jobs and crashes the
// engine's destruction when torrents are being checked; none of either kind
// runs the jobs on the network thread, a mode meant for simulations.
constexpr value_range threads{1, 64};
// uTP resends: the connect timeout doubles with each, in milliseconds.
constexpr value_range resends{1, 10};
constexpr value_range milliseconds{1, 60000};

// Every integer setting of libtorrent 2.0, by name (three of them are named
// differently when deprecated names are hidden, so no enum values here).
constexpr std::array<range_row, 153> table{{
    {"tracker_completion_timeout", interval},
    {"tracker_receive_timeout", interval},
    // Stopping waits this long for each tracker's "stopped" answer.
    {"stop_tracker_timeout", {0, 60}},
    {"tracker_maximum_response_length", buffer},
    {"piece_timeout", interval},
    {"request_timeout", interval},
    {"request_queue_time", seconds},
    // No request in the queue at all stalls every peer.
    {"max_allowed_in_request_queue", {1, 100000}},
    {"max_out_request_queue", {1, 100000}},
    {"whole_pieces_threshold", seconds},
    {"peer_timeout", interval},
    {"urlseed_timeout", interval},
    {"urlseed_pipeline_size", {1, 1000}},
    {"urlseed_wait_retry", seconds},
    // At least one open file; more than the process may open only fails.
    {"file_pool_size", {1, 65536}},
    {"max_failcount", {0, 1000}},
    {"min_reconnect_time", seconds},
    {"peer_connect_timeout", interval},
    // A negative speed is libtorrent's default of 200 a second.
    {"connection_speed", {-1, 65535}},
    {"inactivity_timeout", interval},
    {"unchoke_interval", interval},
    {"optimistic_unchoke_interval", interval},
    {"num_want", count},
    {"initial_picker_threshold", count},
    {"allowed_fast_set_size", {0, 10000}},
    {"suggest_mode", {0, 1}},
    // Below one block no write can ever be queued.
    {"max_queued_disk_bytes", {16 * kib, 1024 * mib}},
    {"handshake_timeout", interval},
    {"send_buffer_low_watermark", {0, 64 * mib}},
    {"send_buffer_watermark", {16 * kib, 64 * mib}},
    {"send_buffer_watermark_factor", {0, 1000}},
    {"choking_algorithm", {0, 2}},
    {"seed_choking_algorithm", {0, 2}},
    {"cache_size", ignored},
    {"cache_buffer_chunk_size", ignored},
    {"cache_expiry", ignored},
    {"disk_io_write_mode", {0, 3}},
    {"disk_io_read_mode", {0, 3}},
    {"outgoing_port", port},
    {"num_outgoing_ports", port},
    // Six bits of the IP header.
    {"peer_dscp", {0, 63}},
    {"active_downloads", limit},
    {"active_seeds", limit},
    // 0 would queue every check for ever.
    {"active_checking", {1, 1000}},
    {"active_dht_limit", limit},
    {"active_tracker_limit", limit},
    {"active_lsd_limit", limit},
    {"active_limit", limit},
    {"active_loaded_limit", ignored},
    {"auto_manage_interval", interval},
    {"seed_time_limit", count},
    {"auto_scrape_interval", interval},
    {"auto_scrape_min_interval", interval},
    {"max_peerlist_size", count},
    {"max_paused_peerlist_size", count},
    {"min_announce_interval", seconds},
    {"auto_manage_startup", seconds},
    {"seeding_piece_quota", count},
    {"max_rejects", count},
    {"recv_socket_buffer_size", socket_buffer},
    {"send_socket_buffer_size", socket_buffer},
    // A block message must fit.
    {"max_peer_recv_buffer_size", {64 * kib, 256 * mib}},
    {"file_checks_delay_per_block", ignored},
    {"read_cache_line_size", ignored},
    {"write_cache_line_size", ignored},
    {"optimistic_disk_retry", seconds},
    {"max_suggest_pieces", {0, 100000}},
    {"local_service_announce_interval", interval},
    {"dht_announce_interval", interval},
    {"udp_tracker_token_expiry", seconds},
    {"default_cache_min_age", ignored},
    {"num_optimistic_unchoke_slots", {0, 10000}},
    {"default_est_reciprocation_rate", ignored},
    {"increase_est_reciprocation_rate", ignored},
    {"decrease_est_reciprocation_rate", ignored},
    {"max_pex_peers", count},
    // "It should not be more than one second"; 0 would spin the network thread.
    {"tick_interval", {1, 1000}},
    // A share ratio target divides.
    {"share_mode_target", {1, 1000}},
    {"upload_rate_limit", rate},
    {"download_rate_limit", rate},
    {"local_upload_rate_limit", rate},
    {"local_download_rate_limit", rate},
    {"dht_upload_rate_limit", rate},
    {"unchoke_slots_limit", limit},
    {"half_open_limit", ignored},
    // 0 and below are libtorrent's own maximum.
    {"connections_limit", limit},
    {"connections_slack", {0, 65535}},
    {"utp_target_delay", milliseconds},
    {"utp_gain_factor", {1, 16 * mib}},
    {"utp_min_timeout", milliseconds},
    {"utp_syn_resends", resends},
    {"utp_fin_resends", resends},
    {"utp_num_resends", resends},
    {"utp_connect_timeout", {1, 30000}},
    {"utp_delayed_ack", ignored},
    // "Never set it higher than 100."
    {"utp_loss_multiplier", {1, 100}},
    {"mixed_mode_algorithm", {0, 1}},
    {"listen_queue_size", {1, 65535}},
    // "This may not be set higher than 255."
    {"torrent_connect_boost", {0, 255}},
    // Every alert category is on: a short queue drops the list's status
    // updates and, at quit, the resume data of many torrents; none at all
    // drops even the notice that alerts were dropped.
    {"alert_queue_size", {10000, 1000000}},
    {"max_metadata_size", buffer},
    {"hashing_threads", threads},
    // Blocks outstanding per checking torrent: at least one, at most 1 GiB.
    {"checking_mem_usage", {1, 65536}},
    {"predictive_piece_announce", {0, 60000}},
    {"aio_threads", threads},
    {"aio_max", ignored},
    {"network_threads", ignored},
    {"ssl_listen", port},
    {"tracker_backoff", {0, 10000}},
    {"share_ratio_limit", count},
    {"seed_time_ratio_limit", count},
    {"peer_turnover", percent},
    {"peer_turnover_cutoff", percent},
    {"peer_turnover_interval", interval},
    {"connect_seed_every_n_download", {1, int_max}},
    {"max_http_recv_buffer_size", buffer},
    {"max_retry_port_bind", port},
    // The program's observers need their categories, and the rest only cost
    // memory and time: the mask stays the program's.
    {"alert_mask", {observed_alert_mask, observed_alert_mask}},
    {"out_enc_policy", {0, 2}},
    {"in_enc_policy", {0, 2}},
    {"allowed_enc_level", {1, 3}},
    {"inactive_down_rate", rate},
    {"inactive_up_rate", rate},
    {"proxy_type", {0, 6}},
    {"proxy_port", port},
    {"i2p_port", port},
    {"cache_size_volatile", ignored},
    {"urlseed_max_request_bytes", {16 * kib, 1024 * mib}},
    {"web_seed_name_lookup_retry", seconds},
    {"close_file_interval", seconds},
    {"utp_cwnd_reduce_timer", {0, 60000}},
    {"max_web_seed_connections", {0, 1000}},
    {"resolver_cache_timeout", seconds},
    {"send_not_sent_low_watermark", socket_buffer},
    {"rate_choker_initial_threshold", count},
    {"upnp_lease_duration", seconds},
    // None at all would hold every announce back for ever.
    {"max_concurrent_http_announces", {1, 10000}},
    {"dht_max_peers_reply", {0, 1000}},
    {"dht_search_branching", {1, 100}},
    {"dht_max_fail_count", {1, 255}},
    {"dht_max_torrents", {0, 1000000}},
    {"dht_max_dht_items", {0, 1000000}},
    {"dht_max_peers", {0, 1000000}},
    {"dht_max_torrent_search_reply", {0, 1000}},
    {"dht_block_timeout", seconds},
    {"dht_block_ratelimit", count},
    {"dht_item_lifetime", seconds},
    // "The permissible range is between 0 and 21600 seconds (inclusive)."
    {"dht_sample_infohashes_interval", {0, 21600}},
    {"dht_max_infohashes_sample_count", {0, 10000}},
    {"max_piece_count", {1, int_max}},
    {"metadata_token_limit", {1, int_max}},
    {"disk_write_mode", {0, 2}},
    {"mmap_file_size_cutoff", count},
}};

// Indexed by the setting's position among the integer settings.
std::vector<std::optional<value_range>> const& ranges_by_index() {
  static std::vector<std::optional<value_range>> const ranges = [] {
    std::vector<std::optional<value_range>> out(lt::settings_pack::num_int_settings);
    for (auto const& row : table) {
      int const index = lt::setting_by_name(lt::string_view(row.name.data(), row.name.size()));
      if ((index & lt::settings_pack::type_mask) != lt::settings_pack::int_type_base) continue;
      int const at = index - lt::settings_pack::int_type_base;
      if (at >= 0 && at < lt::settings_pack::num_int_settings)
        out[static_cast<std::size_t>(at)] = row.range;
    }
    return out;
  }();
  return ranges;
}

}  // namespace

std::optional<value_range> safe_range(int index) {
  if (index < 0 || (index & lt::settings_pack::type_mask) != lt::settings_pack::int_type_base)
    return std::nullopt;
  int const at = index - lt::settings_pack::int_type_base;
  if (at >= lt::settings_pack::num_int_settings) return std::nullopt;
  return ranges_by_index()[static_cast<std::size_t>(at)];
}

bool is_safe_value(int index, std::int64_t value) {
  auto const range = safe_range(index);
  return range && range->holds(value);
}

int drop_unsafe_values(lt::settings_pack& pack) {
  int dropped = 0;
  for (int i = 0; i < lt::settings_pack::num_int_settings; ++i) {
    int const index = lt::settings_pack::int_type_base + i;
    if (!pack.has_val(index) || is_safe_value(index, pack.get_int(index))) continue;
    pack.clear(index);
    ++dropped;
  }
  return dropped;
}

}  // namespace velmora::engine
