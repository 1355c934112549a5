// "/subtitle": the next cue of a running stream, one per request, from a
// subtitle track of the streamed file (queued by the stream's own subtitle
// adapters) or from another file of the torrent (read here, on demand).
//
// The streamer's mutex is held only to look at and change the entry: media
// input is opened and read without it, so a slow piece read never holds
// back the streams and the other requests.
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "libtorrent-webui/src/server/client_watch.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/input/media_input.hpp"
#include "media/streamer/media_streamer.hpp"
#include "media/streamer/stream_query.hpp"
#include "media/streamer/streamer_replies.hpp"
#include "media/subtitles/subtitle_source.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::redacted;

// How often a waiting request looks at its client and the stop flags.
constexpr auto subtitle_wait_slice = 250ms;
constexpr std::int64_t unknown_start = std::numeric_limits<std::int64_t>::max();

bool holds_source_of(stream_session const& e, int file) {
  auto const* s = std::get_if<std::shared_ptr<subtitle_source>>(&e.subtitle);
  return s != nullptr && *s && (*s)->file == file;
}

std::shared_ptr<subtitle_source> source_of(stream_session const& e) {
  auto const* s = std::get_if<std::shared_ptr<subtitle_source>>(&e.subtitle);
  return s != nullptr ? *s : nullptr;
}

void send_cue(velmora::http_request& req, subtitle_cue const& cue) {
  nlohmann::json j = nlohmann::json::object();
  j["end"] = cue.end;
  j["start"] = cue.start;
  j["text"] = cue.text;
  // Throws for text that is not UTF-8: the request then answers 500.
  std::string const body = j.dump();
  begin_reply(req, "200 OK");
  req.write_fmt(
      "Server: libtorrent-webui/0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n",
      body.size());
  req.write(body);
}

}  // namespace

void media_streamer::handle_subtitle(velmora::http_request& req, velmora::stream_query const& q,
                                     lt::torrent_handle const& h, std::string const& file_name) {
  logger_->debug("Handling subtitle for file {} torrent {}", redacted, redacted);
  velmora::client_watch client(req.native_connection());
  std::function<bool()> const stop = [&] {
    return state_.stopped.load() || req.is_stopping() || client.gone();
  };
  try {
    std::unique_lock lock(state_.mutex);
    for (;;) {
      if (drop_stale_sessions(state_.sessions, std::chrono::steady_clock::now()))
        state_.cond.notify_all();
      auto it = state_.sessions.find(q.session);
      if (it == state_.sessions.end()) {
        lock.unlock();
        logger_->error("Subtitle cues not found for subtitle in {}", redacted);
        velmora::send_bare(req, 404);
        return;
      }
      stream_session& entry = it->second;

      if (entry.ended) {
        // The stream is over: the cues it left are all there is, for the
        // choice it had.
        auto const* index = std::get_if<int>(&entry.subtitle);
        bool const same = q.subs >= 0 ? index != nullptr && *index == q.subs
                                      : q.file < 0 || holds_source_of(entry, q.file);
        if (!same) entry.cues.clear();
        if (entry.cues.empty()) {
          state_.sessions.erase(it);
          lock.unlock();
          state_.cond.notify_all();
          logger_->debug("Stream of subtitle in {} has ended", redacted);
          velmora::send_bare(req, 404);
          return;
        }
        subtitle_cue const cue = std::move(entry.cues.front());
        entry.cues.pop_front();
        bool const last = entry.cues.empty();
        if (last) state_.sessions.erase(it);
        lock.unlock();
        if (last) state_.cond.notify_all();
        send_cue(req, cue);
        return;
      }

      if (q.subs >= 0) {
        // A track of the streamed file; its cues come from the stream.
        auto const* index = std::get_if<int>(&entry.subtitle);
        if (index == nullptr || *index != q.subs) choose_subtitle(entry, q.subs);
      } else if (q.file >= 0 && !holds_source_of(entry, q.file)) {
        // Another file of the torrent: opened without the mutex (it waits
        // for pieces), set up and installed with it.
        lock.unlock();
        auto source = std::make_shared<subtitle_source>(q.file);
        {
          subtitle_source::stop_scope const scope(*source, stop);
          velmora::reader_options options;
          options.stop = [s = source.get()] { return s->should_stop(); };
          source->input =
              std::make_unique<media_input>(h, q.file, *piece_reader_, std::move(options));
        }
        lock.lock();
        it = state_.sessions.find(q.session);
        if (it == state_.sessions.end()) continue;  // the stream ended meanwhile: 404
        stream_session& now = it->second;
        if (!holds_source_of(now, q.file)) {
          source->adapter =
              std::make_unique<subtitle_adapter>(state_.mutex, state_.cond, now, logger_);
          auto const [stream, r] =
              source->adapter->open_first_subtitle_stream(source->input->format(), source.get());
          if (stream == nullptr || r < 0) {
            lock.unlock();
            logger_->error("Failed to open input codec for subtitle in {}:  {} {}", redacted, r,
                           ffmpeg_error_string(r));
            velmora::send_bare(req, 500);
            return;
          }
          if (int const f = source->adapter->fill_output_context(stream); f < 0) {
            lock.unlock();
            logger_->error(
                "Failed to copy context from subtitle input to output stream codec context:  {}",
                f);
            velmora::send_bare(req, 500);
            return;
          }
          source->stream = stream;
          choose_subtitle(now, std::move(source));
        }
        continue;
      }

      if (!entry.cues.empty()) {
        subtitle_cue const cue = std::move(entry.cues.front());
        entry.cues.pop_front();
        lock.unlock();
        logger_->debug("Subtitle cue start {} end {} text {}", cue.start, cue.end, cue.text);
        send_cue(req, cue);
        return;
      }

      if (auto source = source_of(entry);
          source && entry.start_time_us != unknown_start && !source->ended()) {
        std::int64_t const start = entry.start_time_us;
        lock.unlock();
        int error = 0;
        auto const got = source->read_until_cue(start, stop, error);
        if (got == subtitle_source::read_result::failed) {
          logger_->error("Can't read frame for subtitle in file {}:  {} {}", redacted, error,
                         ffmpeg_error_string(error));
          velmora::send_bare(req, 500);
          return;
        }
        lock.lock();
        if (got == subtitle_source::read_result::cue) continue;
      }

      // Waits for the stream to queue a cue, to make its start known, or to
      // end; and for the client or the program to go.
      if (stop()) {
        lock.unlock();
        if (!client.gone()) velmora::send_bare(req, 404);
        return;
      }
      state_.cond.wait_for(lock, subtitle_wait_slice);
    }
  } catch (std::exception const& e) {
    logger_->error("Exception trying to generate subtitle for file \"{}\": {}", file_name,
                   e.what());
    if (req.wrote_anything()) throw;
    std::string const text = e.what();
    begin_reply(req, "500 Internal Server Error");
    req.write_fmt("Content-Length: {}\r\n\r\n{}", text.size(), text);
  }
}

}  // namespace velmora
