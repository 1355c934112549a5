/*
 * Keeps metadata answers and open demuxers in one list whose front is the newest entry. Storing,
 * reading a body and taking a demuxer all go through find, which first moves expired entries into
 * the caller's list. Splicing relinks nodes, so an entry leaves the list without being copied or
 * closed under the lock.
 */
#include "media/streamer/metadata_cache.hpp"

#include <utility>

#include "media/input/media_input.hpp"

namespace velmora {

metadata_cache::metadata_cache(std::function<clock::time_point()> now) : now_(std::move(now)) {}

metadata_cache::~metadata_cache() = default;

std::list<metadata_cache::entry>::iterator metadata_cache::find(lt::sha1_hash const& torrent,
                                                                int file,
                                                                std::list<entry>& dropped) {
  auto const now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An age equal to keep_for already counts as expired: an entry stored at 0 s is found at 9.9 s
    // and gone at 10 s.
    if (now - it->stored >= keep_for) {
      auto const next = std::next(it);
      dropped.splice(dropped.end(), entries_, it);
      it = next;
    } else {
      ++it;
    }
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->torrent == torrent && it->file == file) return it;
  return entries_.end();
}

void metadata_cache::store(lt::sha1_hash const& torrent, int file, std::string body,
                           std::unique_ptr<media_input> input) {
  std::list<entry> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = find(torrent, file, dropped); it != entries_.end())
    dropped.splice(dropped.end(), entries_, it);
  entries_.push_front(entry{torrent, file, now_(), std::move(body), std::move(input)});
  while (entries_.size() > max_entries)
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
}

std::optional<std::string> metadata_cache::body(lt::sha1_hash const& torrent, int file) {
  // Declared before the lock, so it is destroyed after the unlock.
  std::list<entry> dropped;
  std::lock_guard lock(mutex_);
  auto it = find(torrent, file, dropped);
  if (it == entries_.end()) return std::nullopt;
  return it->body;
}

std::unique_ptr<media_input> metadata_cache::take_input(lt::sha1_hash const& torrent, int file) {
  std::list<entry> dropped;
  std::lock_guard lock(mutex_);
  auto it = find(torrent, file, dropped);
  if (it == entries_.end()) return nullptr;
  // The entry stays with a null input: body still answers from it, while a second call returns
  // null.
  return std::move(it->input);
}

void metadata_cache::clear() {
  std::list<entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

}  // namespace velmora
