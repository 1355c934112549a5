#pragma once
// The "/metadata" answers of the files asked about last, each with the
// demuxer the answer was read from, kept a short while. The player asks for
// a file's metadata and then streams it: the stream takes the demuxer that
// is already open (its streams found, its probe read) instead of opening
// the file a second time, and another "/metadata" of the file is answered
// from the text.
//
// Keyed by torrent (the info-hash the request named) and file index.
// Entries expire `keep_for` after they were stored; at most `max_entries`
// are kept, the oldest goes first. A demuxer is handed out once.
//
// Threads: any. One mutex guards the entries; demuxers are closed outside
// it, and nothing under it reads media or calls the engine. A demuxer
// taken out belongs to the taker's thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libtorrent/sha1_hash.hpp>

namespace velmora {

class media_input;

class metadata_cache {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds keep_for{10};
  static constexpr std::size_t max_entries = 8;

  explicit metadata_cache(std::function<clock::time_point()> now = &clock::now);
  ~metadata_cache();
  metadata_cache(metadata_cache const&) = delete;
  metadata_cache& operator=(metadata_cache const&) = delete;

  // Keeps the answer and the demuxer it came from (may be null), replacing
  // what the file had. The demuxer must wait for nothing: its reads' stop
  // predicate is set again by the taker.
  void store(lt::sha1_hash const& torrent, int file, std::string body,
             std::unique_ptr<media_input> input);
  // The file's answer while it lasts.
  std::optional<std::string> body(lt::sha1_hash const& torrent, int file);
  // The file's demuxer while it lasts, once; null otherwise.
  std::unique_ptr<media_input> take_input(lt::sha1_hash const& torrent, int file);
  // Drops every entry (the streamer stops).
  void clear();

 private:
  struct entry {
    lt::sha1_hash torrent;
    int file = -1;
    clock::time_point stored;
    std::string body;
    std::unique_ptr<media_input> input;
  };
  // Under mutex_: moves the expired entries into `dropped`; the entry of
  // the file, or end().
  std::list<entry>::iterator find(lt::sha1_hash const& torrent, int file,
                                  std::list<entry>& dropped);

  std::function<clock::time_point()> now_;
  std::mutex mutex_;
  std::list<entry> entries_;  // guarded by mutex_; newest first
};

}  // namespace velmora
