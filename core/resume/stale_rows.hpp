#pragma once
// After a run that did not stop in order: which stored torrents must have
// their pieces verified from disk because their files changed after their
// resume data was asked for. Such a torrent is re-added without its have-list,
// so the engine hashes what is on disk and keeps every whole piece there
// instead of downloading it again. A torrent that has every piece it wants
// is never verified. Main thread (load_all).
#include <chrono>
#include <cstdint>
#include <optional>

#include <libtorrent/add_torrent_params.hpp>

namespace velmora::resume {

// Files written this long before the stored time still count as newer: the
// file system's clock is coarse, and the engine takes its snapshot a little
// after the request that the stored time records.
inline constexpr std::chrono::milliseconds file_time_slack{2000};

// Whether the stored resume data p (saved at saved_at_ms, ms since the Unix
// epoch; nullopt when unknown) is older than some file of its torrent while
// the torrent still wants pieces it does not have.
bool must_verify(lt::add_torrent_params const& p, std::optional<std::int64_t> saved_at_ms);

// Whether p has every piece that one of its wanted files touches.
bool has_all_wanted(lt::add_torrent_params const& p);

// Drops what p says it has, so that the engine verifies the files on add.
void forget_progress(lt::add_torrent_params& p);

}  // namespace velmora::resume
