#pragma once
// The alert categories the engine runs with: those of every alert type an
// observer of the program subscribes to, and the error category. An
// observer of a new type adds that type here, or it never gets its alerts.
// Every category on would also have the engine make the alerts nobody
// reads: a log line per peer message, two alerts per 16 KiB block, and more.
// During a fast download they filled the alert queue faster than the main
// thread emptied it, and the queue's buffers held that many alerts: twice
// the anonymous memory of a plain session.
#include <cstdint>

#include <libtorrent/alert_types.hpp>

namespace velmora::engine {

// piece_finished_alert's own category also carries the deprecated
// "progress" bit, which the per-block alerts (block_downloading_alert,
// block_finished_alert) carry as well: with it, a download posted two alerts
// per 16 KiB block that nobody reads.
constexpr lt::alert_category_t piece_finished_category = lt::alert_category::piece_progress;
static_assert((lt::piece_finished_alert::static_category & piece_finished_category) ==
              piece_finished_category);

constexpr lt::alert_category_t observed_alert_categories =
    lt::alert_category::error | lt::add_torrent_alert::static_category |
    lt::fastresume_rejected_alert::static_category | lt::file_error_alert::static_category |
    lt::file_rename_failed_alert::static_category | lt::hash_failed_alert::static_category |
    lt::invalid_request_alert::static_category | lt::listen_failed_alert::static_category |
    lt::metadata_failed_alert::static_category | lt::metadata_received_alert::static_category |
    lt::peer_disconnected_alert::static_category | lt::peer_error_alert::static_category |
    piece_finished_category | lt::read_piece_alert::static_category |
    lt::save_resume_data_alert::static_category |
    lt::save_resume_data_failed_alert::static_category | lt::state_changed_alert::static_category |
    lt::state_update_alert::static_category | lt::storage_moved_alert::static_category |
    lt::storage_moved_failed_alert::static_category | lt::torrent_checked_alert::static_category |
    lt::torrent_delete_failed_alert::static_category | lt::torrent_deleted_alert::static_category |
    lt::torrent_error_alert::static_category | lt::torrent_finished_alert::static_category |
    lt::torrent_removed_alert::static_category | lt::udp_error_alert::static_category;

static_assert(!(observed_alert_categories &
                (lt::block_downloading_alert::static_category |
                 lt::block_finished_alert::static_category | lt::peer_log_alert::static_category)),
              "the engine would post alerts per block or per peer message");

// The same as the engine's integer setting "alert_mask".
constexpr int observed_alert_mask =
    static_cast<int>(static_cast<std::uint32_t>(observed_alert_categories));

}  // namespace velmora::engine
