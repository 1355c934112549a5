#pragma once
// A loopback session that serves piece reads (the piece-read service added,
// its alerts popped on a thread of its own, as the program's dispatcher
// does), and torrents made of the files of a folder, for the tests and
// benchmarks that read torrents through FFmpeg or the piece reader.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/pieces/file_requests.hpp"
#include "tests/support/alert_drain.hpp"

namespace velmora::test {

// A torrent of every file below root/name (v1+v2: libtorrent puts pad files
// between the files, and they count in the file indices).
std::shared_ptr<lt::torrent_info const> torrent_of_folder(std::filesystem::path const& root,
                                                          std::string const& name, int piece_size);
// The index of the file of that name (pad files count in the indices);
// throws when there is none.
int file_index_of(lt::torrent_info const& ti, std::string_view file_name);

class piece_session {
 public:
  explicit piece_session(lt::settings_pack extra = {});
  ~piece_session();
  piece_session(piece_session const&) = delete;
  piece_session& operator=(piece_session const&) = delete;

  lt::session& ses() { return *ses_; }
  file_requests& requests() { return *requests_; }
  int port();
  lt::torrent_handle add(std::shared_ptr<lt::torrent_info const> const& ti,
                         std::string const& save_path, lt::torrent_flags_t flags = {});
  // Removes a torrent and waits until the engine no longer knows it.
  bool remove(lt::torrent_handle const& h,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the torrent has every piece.
  static bool wait_seeding(lt::torrent_handle const& h,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Puts loopback peers under the global rate limits (by default the engine
  // counts them as local and never limits them).
  void limit_loopback_peers();

 private:
  std::shared_ptr<file_requests> requests_;
  std::unique_ptr<lt::session> ses_;
  std::optional<alert_drain> drain_;
};

}  // namespace velmora::test
