#pragma once
// Makers of the adapters that encode: audio that the player cannot take as it
// is, and subtitle streams whose cues go to "/subtitle". A streamer made
// without them leaves such streams out (a video file with AC-3 audio then
// streams its video alone); the program gives it media_adapters().
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>

#include "media/adapters/stream_adapter.hpp"

namespace velmora {

struct stream_session;

struct adapter_factory {
  // An AAC encoder for one audio stream; may throw (the stream is dropped).
  std::function<std::unique_ptr<stream_adapter>(std::shared_ptr<spdlog::logger>)> audio_transcoder;
  // A cue collector for one subtitle stream; it queues cues into the entry
  // under the streamer's mutex and wakes the condition's waiters.
  std::function<std::unique_ptr<stream_adapter>(std::mutex&, std::condition_variable&,
                                                stream_session&, std::shared_ptr<spdlog::logger>)>
      subtitles;
};

// The program's adapters: AAC from FFmpeg's own encoder, WebVTT cues.
adapter_factory media_adapters();

}  // namespace velmora
