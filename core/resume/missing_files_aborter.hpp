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

namespace velmora {

class missing_files_aborter final : public lt::plugin,
                                    public std::enable_shared_from_this<missing_files_aborter> {
 public:
  // ctx: the engine's io_context, where the stop runs.
  explicit missing_files_aborter(lt::io_context& ctx) : ctx_(ctx) {}

  lt::feature_flags_t implemented_features() override { return lt::plugin::alert_feature; }

  // Runs on the engine's network thread, under the engine's alert lock: it
  // only posts the stop (and forgets removed torrents).
  void on_alert(lt::alert const* a) override;

  // Whether an alert is the rejection this plugin acts on.
  static bool is_size_mismatch(lt::fastresume_rejected_alert const& a);

  // "mismatching file size" for a torrent stopped here; nullopt otherwise.
  // Safe from any thread.
  std::optional<lt::error_code> stop_reason(lt::torrent_handle const& h) const;
  void clear_reason(lt::torrent_handle const& h);

 private:
  void stop(lt::torrent_handle const& h) noexcept;

  lt::io_context& ctx_;
  mutable std::mutex mutex_;  // guards reasons_
  std::map<lt::torrent_handle, lt::error_code> reasons_;
};

}  // namespace velmora
