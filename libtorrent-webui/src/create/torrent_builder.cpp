#include "libtorrent-webui/src/create/torrent_builder.hpp"

#include <filesystem>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "libtorrent-webui/src/create/content_folder.hpp"

namespace velmora {
namespace {

// Thrown from the progress callback: the engine's hasher unwinds through it
// and releases its disk threads on the way out.
struct hashing_stopped {};

}  // namespace

bool is_shared_name(std::string const& path) {
  auto const name = std::filesystem::path(path).filename().native();
  return name.empty() || name.front() != '.';
}

torrent_build_result build_torrent(torrent_build_request const& request) {
  torrent_build_result result;
  lt::file_storage files;
  lt::add_files(files, request.source, is_shared_name, {});
  if (files.num_files() == 0) {
    result.error = "No files specified";
    return result;
  }

  // libtorrent 2.0 makes hybrid torrents unless told otherwise; the web UI
  // and the program's key expect a plain v1 torrent.
  lt::create_torrent t(files, 0, lt::create_torrent::v1_only);
  t.set_priv(request.is_private);
  if (!request.comment.empty()) t.set_comment(request.comment.c_str());
  for (std::size_t i = 0; i < request.trackers.size(); ++i)
    t.add_tracker(request.trackers[i], static_cast<int>(i));
  for (auto const& seed : request.web_seeds) t.add_url_seed(seed);

  result.content_folder = content_folder_of(request.source);
  lt::error_code ec;
  auto const& stop = request.should_stop;
  try {
    lt::set_piece_hashes(
        t, result.content_folder,
        [&stop](lt::piece_index_t) {
          if (stop && stop()) throw hashing_stopped{};
        },
        ec);
  } catch (hashing_stopped const&) {
    result.error = "Torrent creation was stopped";
    result.stopped = true;
    return result;
  }
  if (ec) {
    result.error = ec.message();
    return result;
  }
  result.torrent = t.generate_buf();
  return result;
}

}  // namespace velmora
