/*
 * Ties the two makers to the concrete encoding adapters: each call builds a new one that the
 * caller owns, and an exception from a constructor passes through to whoever called the maker.
 */
#include "media/adapters/adapter_factory.hpp"

#include "media/adapters/audio_transcode_adapter.hpp"
#include "media/adapters/subtitle_adapter.hpp"

namespace velmora {

adapter_factory media_adapters() {
  adapter_factory f;
  f.audio_transcoder = [](std::shared_ptr<spdlog::logger> log) -> std::unique_ptr<stream_adapter> {
    return std::make_unique<audio_transcode_adapter>(std::move(log));
  };
  f.subtitles = [](std::mutex& m, std::condition_variable& c, stream_session& s,
                   std::shared_ptr<spdlog::logger> log) -> std::unique_ptr<stream_adapter> {
    return std::make_unique<subtitle_adapter>(m, c, s, std::move(log));
  };
  return f;
}

}  // namespace velmora
