#pragma once
// Two small reports of the core: the time a stream last started playing, and
// the session's totals when the shell cleans up.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_status.hpp>
#include <spdlog/logger.h>

#include "core/store/general_store_interface.hpp"

namespace velmora {

// Stamps "last_time_played" (UTC, YYYYMMDDTHHMMSS) in the general store.
// Never throws: it runs on the server worker that serves the stream.
void report_playback(general_store_interface& store, spdlog::logger& log,
                     std::string_view info_hash, int file_index) noexcept;

// The media streamer's playback callback, bound to the store and the logger
// "torrent_file_playback"; the store must outlive it.
std::function<void(std::string_view, int)> playback_reporter(general_store_interface& store,
                                                             std::shared_ptr<spdlog::logger> log);

// Sends "tevra2_analytics_exit" with the torrents' session upload, seeding
// time, peers and seeds; nothing is sent while there is no reporter.
void report_session_stats(std::vector<lt::torrent_status> const& torrents, spdlog::logger& log);

}  // namespace velmora
