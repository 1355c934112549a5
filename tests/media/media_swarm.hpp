#pragma once
// Loopback sessions that serve piece reads, and torrents made from folders,
// for the media input tests.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/pieces/file_requests.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

// A torrent of every file below root/name (v1+v2, so libtorrent 2.0 puts pad
// files between the files), pieces of piece_size bytes.
std::shared_ptr<lt::torrent_info const> make_torrent(std::filesystem::path const& root,
                                                     std::string const& name, int piece_size);

// The index of the file named file_name (pad files count in the indices).
int file_index(lt::torrent_info const& ti, std::string_view file_name);

// A loopback session with the piece-read service added and its alerts popped
// on a thread of its own, as the program's dispatcher would.
class media_session {
 public:
  explicit media_session(lt::settings_pack extra = {});
  ~media_session();
  media_session(media_session const&) = delete;
  media_session& operator=(media_session const&) = delete;

  lt::session& ses() { return *ses_; }
  file_requests& requests() { return *requests_; }
  int port();

  lt::torrent_handle add(std::shared_ptr<lt::torrent_info const> ti, std::string const& save_path,
                         lt::torrent_flags_t flags = {});
  // Waits until the torrent has every piece.
  static bool wait_seeding(lt::torrent_handle const& h, std::chrono::milliseconds timeout = 20s);
  // Removes a torrent and waits until the engine no longer knows it.
  bool remove(lt::torrent_handle const& h, std::chrono::milliseconds timeout = 10s);

 private:
  std::shared_ptr<file_requests> requests_;
  std::unique_ptr<lt::session> ses_;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

}  // namespace velmora::test
