/*
 * Decides, from a torrent's resume data and the modification times on disk, whether its files must
 * be hashed again. must_verify() first rules out torrents without metadata and those with every
 * wanted piece, and only then goes to the disk. It reads the have-list that forget_progress()
 * clears, so it has to run first.
 */
#include "core/resume/stale_rows.hpp"

#include <sys/stat.h>

#include <limits>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

namespace velmora::resume {

namespace {

std::int64_t mtime_ms(struct stat const& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool file_wanted(lt::add_torrent_params const& p, lt::file_index_t f) {
  // The priority list may be shorter than the file list; a file past its end counts as wanted.
  auto const i = static_cast<std::size_t>(static_cast<int>(f));
  return i >= p.file_priorities.size() || p.file_priorities[i] != lt::dont_download;
}

bool piece_wanted(lt::add_torrent_params const& p, lt::file_storage const& fs,
                  lt::piece_index_t piece) {
  auto const i = static_cast<std::size_t>(static_cast<int>(piece));
  if (i < p.piece_priorities.size() && p.piece_priorities[i] == lt::dont_download) return false;
  // A piece can span several files: one wanted file is enough to need it, padding is not.
  for (auto const& slice : fs.map_block(piece, 0, fs.piece_size(piece)))
    if (!fs.pad_file_at(slice.file_index) && file_wanted(p, slice.file_index)) return true;
  return false;
}

// Whether any file of the torrent (as p names and places it) was modified at
// or after since_ms.
bool any_file_newer(lt::add_torrent_params const& p, std::int64_t since_ms) {
  auto const& fs = p.ti->files();
  for (auto const f : fs.file_range()) {
    if (fs.pad_file_at(f) || fs.file_size(f) == 0) continue;
    std::string path;
    if (auto it = p.renamed_files.find(f); it != p.renamed_files.end())
      path = it->second.empty() || it->second.front() != '/' ? p.save_path + "/" + it->second
                                                             : it->second;
    else
      path = fs.file_path(f, p.save_path);
    struct stat st {};
    // A file that is missing or can't be examined is passed over and never forces a check.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (mtime_ms(st) >= since_ms) return true;
  }
  return false;
}

}  // namespace

bool has_all_wanted(lt::add_torrent_params const& p) {
  if (!p.ti || !p.ti->is_valid()) return false;
  auto const& fs = p.ti->files();
  for (auto const piece : fs.piece_range()) {
    bool const have =
        static_cast<int>(piece) < p.have_pieces.size() && p.have_pieces.get_bit(piece);
    if (!have && piece_wanted(p, fs, piece)) return false;
  }
  return true;
}

bool must_verify(lt::add_torrent_params const& p, std::optional<std::int64_t> saved_at_ms) {
  if (!p.ti || !p.ti->is_valid()) return false;  // no metadata: nothing to verify against
  if (has_all_wanted(p)) return false;
  // A row saved at 10000 gives 8000: a file modified at 8000 counts as newer, one at 7999 does
  // not. With no stored time, any non-empty file found on disk counts.
  std::int64_t const since = saved_at_ms ? *saved_at_ms - file_time_slack.count()
                                         : std::numeric_limits<std::int64_t>::min();
  return any_file_newer(p, since);
}

void forget_progress(lt::add_torrent_params& p) {
  p.have_pieces.clear();
  p.verified_pieces.clear();
  p.unfinished_pieces.clear();
}

}  // namespace velmora::resume
