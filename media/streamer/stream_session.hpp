#pragma once
// One running "/stream" in the streamer's registry, under the client's
// stream-session number; "/pause_stream" (and "/subtitle") reach the stream
// through it. Everything but the atomics is guarded by the streamer's mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace velmora {

class connection_abort_handle;

struct subtitle_cue {
  std::string text;
  double start = 0;  // seconds from the stream's start
  double end = 0;
};

// Subtitles read from another file of the same torrent: its own media input,
// subtitle adapter and stream. Defined with the "/subtitle" endpoint.
struct subtitle_source;

using subtitle_choice = std::variant<int, std::shared_ptr<subtitle_source>>;

struct stream_session {
  // The subtitle choice: the index of a subtitle stream of the streamed file
  // (-1: none chosen yet), or a separate subtitle file.
  // Change it with choose_subtitle.
  subtitle_choice subtitle{-1};
  std::deque<subtitle_cue> cues;
  // Presentation time of the first packet the stream handled, in
  // microseconds; INT64_MAX until then.
  std::int64_t start_time_us = std::numeric_limits<std::int64_t>::max();
  // Set by "/pause_stream"; the stream clears it when it honours it.
  std::atomic<bool> paused{false};

  // A newer "/stream" of the same session number wants this one gone: it
  // ends at its next check, also while waiting for pieces or pausing.
  std::atomic<bool> superseded{false};
  // Cuts this stream's connection from another request's thread.
  std::shared_ptr<velmora::connection_abort_handle> connection;

  // The stream has sent its final chunk while cues were still queued: the
  // entry stays, for "/subtitle" only, until they are fetched or until
  // `keep_until`. A new "/stream" of the number replaces it at once.
  bool ended = false;
  std::chrono::steady_clock::time_point keep_until{};

  explicit stream_session(int subtitle_index) : subtitle(subtitle_index) {}
  // Under the streamer's mutex: a separate subtitle file still read by a
  // "/subtitle" request queues nothing into an entry that is gone.
  ~stream_session();
  stream_session(stream_session const&) = delete;
  stream_session& operator=(stream_session const&) = delete;
};

// How long the cues of a stream that has ended wait for its player.
inline constexpr std::chrono::seconds ended_cues_kept{30};

// Under the streamer's mutex: removes the entries of ended streams whose
// cues are all fetched or whose time is up at `now`. True when it removed any.
bool drop_stale_sessions(std::map<int, stream_session>& sessions,
                         std::chrono::steady_clock::time_point now);

// Under the streamer's mutex: makes `choice` the entry's subtitle choice and
// empties its queue; a separate file it held queues nothing more.
void choose_subtitle(stream_session& entry, subtitle_choice choice);

}  // namespace velmora
