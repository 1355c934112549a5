#pragma once
// A session plugin that stops a torrent whose resume data the engine rejected
// because a file on disk is shorter than it should be (moved, truncated, on a
// drive not mounted): rather than checking and downloading it all again, the
// torrent stays paused and out of the queue until the user acts, and the
// reason is kept here for the torrent list.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace libtorrent {

class missing_files_aborter final : public plugin,
                                    public std::enable_shared_from_this<missing_files_aborter> {
 public:
  // ctx: the engine's io_context, where the stop runs.
  explicit missing_files_aborter(io_context& ctx) : ctx_(ctx) {}

  feature_flags_t implemented_features() override { return alert_feature; }

  // Runs on the engine's network thread, under the engine's alert lock: it
  // only posts the stop (and forgets removed torrents).
  void on_alert(alert const* a) override;

  // Whether an alert is the rejection this plugin acts on.
  static bool is_size_mismatch(fastresume_rejected_alert const& a);

  // "mismatching file size" for a torrent stopped here; nullopt otherwise.
  // Safe from any thread.
  std::optional<error_code> stop_reason(torrent_handle const& h) const;
  void clear_reason(torrent_handle const& h);

 private:
  void stop(torrent_handle const& h) noexcept;

  io_context& ctx_;
  mutable std::mutex mutex_;  // guards reasons_
  std::map<torrent_handle, error_code> reasons_;
};

}  // namespace libtorrent
