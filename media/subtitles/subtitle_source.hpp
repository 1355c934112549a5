#pragma once
// Subtitles read from another file of the torrent (a ".srt" beside the
// video): its own media input, subtitle adapter and stream. Held by the
// stream's registry entry and, while one reads it, by that "/subtitle"
// request too, so that a switch meanwhile does not pull the input away.
//
// Reading happens without the streamer's mutex (it may wait for pieces);
// one reader at a time, under `read_mutex`. The adapter takes the
// streamer's mutex itself when it queues a cue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "media/adapters/subtitle_adapter.hpp"
#include "media/input/media_input.hpp"

namespace velmora {

struct subtitle_source {
  enum class read_result {
    cue,      // a cue was queued
    ended,    // the file has no more packets
    waiting,  // a subtitle waits for the entry (queue full, not chosen)
    stopped,  // the caller's stop predicate said so
    failed,   // FFmpeg could not read (see error)
  };

  // How far before the stream's start the file is read from: a cue that
  // starts earlier may still be on screen then.
  static constexpr std::chrono::seconds lead{30};

  explicit subtitle_source(int file_index) : file(file_index) {}
  ~subtitle_source();
  subtitle_source(subtitle_source const&) = delete;
  subtitle_source& operator=(subtitle_source const&) = delete;

  // Reads packets until one gives a cue, the file ends, the cue waits, or
  // stop() holds. The first read seeks near start_time_us (the stream's
  // start, known). error gets FFmpeg's code for `failed`.
  read_result read_until_cue(std::int64_t start_time_us, std::function<bool()> const& stop,
                             int& error);
  bool ended() const noexcept { return ended_.load(); }
  // For the input's piece waits: the predicate of the reader at work.
  bool should_stop() const {
    auto const* stop = stop_.load();
    return stop != nullptr && (*stop)();
  }

  int const file;
  // Declared before the adapter, so the adapter goes first.
  std::unique_ptr<media_input> input;
  std::unique_ptr<subtitle_adapter> adapter;
  AVStream* stream = nullptr;
  std::mutex read_mutex;  // one reader at a time; guards the members below

 private:
  std::atomic<std::function<bool()> const*> stop_{nullptr};
  bool positioned_ = false;
  std::atomic<bool> ended_{false};

 public:
  // Sets the stop predicate for the duration of a read (also the input's
  // opening, which probes the file).
  class stop_scope {
   public:
    stop_scope(subtitle_source& s, std::function<bool()> const& stop) : s_(s) { s_.stop_ = &stop; }
    ~stop_scope() { s_.stop_ = nullptr; }
    stop_scope(stop_scope const&) = delete;
    stop_scope& operator=(stop_scope const&) = delete;

   private:
    subtitle_source& s_;
  };
};

}  // namespace velmora
