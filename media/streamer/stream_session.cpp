/*
 * Keeps subtitle sources and registry entries apart once they part: an entry that is destroyed or
 * given another choice first detaches the adapter of its separate file.
 */
#include "media/streamer/stream_session.hpp"

#include "media/subtitles/subtitle_source.hpp"

namespace velmora {

namespace {

// Does nothing for a stream index or for a source that has no adapter yet.
void let_go(subtitle_choice const& choice) noexcept {
  if (auto const* source = std::get_if<std::shared_ptr<subtitle_source>>(&choice))
    if (*source && (*source)->adapter) (*source)->adapter->detach();
}

}  // namespace

stream_session::~stream_session() { let_go(subtitle); }

void choose_subtitle(stream_session& entry, subtitle_choice choice) {
  let_go(entry.subtitle);
  entry.subtitle = std::move(choice);
  entry.cues.clear();
}

bool drop_stale_sessions(std::map<int, stream_session>& sessions,
                         std::chrono::steady_clock::time_point now) {
  auto const removed = std::erase_if(sessions, [now](auto const& item) {
    stream_session const& e = item.second;
    // A running stream stays even with an empty queue; an ended one with cues goes once `now`
    // reaches keep_until.
    return e.ended && (e.cues.empty() || now >= e.keep_until);
  });
  return removed > 0;
}

}  // namespace velmora
