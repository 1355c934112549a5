/*
 * Turns the muxer's write callbacks into a chunked HTTP reply. Header bytes are only cached until
 * the first frame or trailer arrives; that call writes the reply head, creates the sender and
 * pushes the cached parts ahead of its own data. Until then the status is still open, so
 * write_error_header can answer instead. The writer's kind field decides how each write is
 * treated, and end_body finishes the chunked body.
 */
#include "media/streamer/output_writer.hpp"

#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "libtorrent-webui/src/server/connection_abort.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "media/streamer/streamer_state.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace velmora {
namespace {

// Keeps the connection in the busy set for one write, so that stop can cut
// a write the client does not take. The set's mutex is not held during the
// write.
class busy_connection {
 public:
  // A null handle also nulls state_, which makes constructor and destructor do nothing.
  busy_connection(streamer_state* state, std::shared_ptr<connection_abort_handle> const& handle)
      : state_(handle ? state : nullptr), handle_(handle) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->busy_mutex);
    state_->busy.insert(handle_);
  }
  ~busy_connection() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->busy_mutex);
    state_->busy.erase(handle_);
  }
  busy_connection(busy_connection const&) = delete;
  busy_connection& operator=(busy_connection const&) = delete;

 private:
  streamer_state* state_;
  std::shared_ptr<connection_abort_handle> handle_;
};

bool streaming_stopped(output_writer const& w) {
  return (w.state != nullptr && w.state->stopped.load()) ||
         (w.connection != nullptr && w.connection->is_stopping());
}

// One socket write of the sender thread, counted and inside the busy set.
bool socket_write(output_writer const& w, std::string_view bytes) {
  if (streaming_stopped(w)) return false;
  std::optional<count_scope> counted;
  if (w.state != nullptr) counted.emplace(w.state->socket_busy);
  // Constructed after the counter, so it is destroyed first: the connection leaves the busy set
  // before the count scope ends.
  busy_connection const busy(w.state, w.abort_handle);
  // A stop that went over the busy set before this connection entered it
  // has set its flag already.
  if (streaming_stopped(w)) return false;
  return w.connection->write(bytes);
}

// The callbacks capture the writer by reference, so it must stay at its address for as long as the
// sender can call them.
chunk_sender::target sender_target(output_writer const& w) {
  return {[&w](std::string_view bytes) { return socket_write(w, bytes); },
          [&w] { return streaming_stopped(w); },
          [&w] {
            if (w.abort_handle) w.abort_handle->abort();
          }};
}

int write_frame(output_writer& w, std::uint8_t* data, int size) {
  if (w.stage == output_stage::nothing) {
    w.logger->debug("Writing HTTP 200 header");
    auto& req = *w.connection;
    begin_reply(req, "200 OK");
    // The head stays open: the first chunk's leading "\r\n" ends it.
    req.write_fmt(
        "Server: libtorrent-webui/0.1\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n",
        w.content_type);
    w.status = 200;
    w.set_stage(output_stage::http_header);
    // From here on the socket is the sender's.
    w.sender.emplace(sender_target(w));
  }
  if (w.stage == output_stage::http_header) {
    for (auto const& part : w.cached_header) {
      w.logger->debug("Writing cached header packet size {}", part.size());
      // A part that fails with EPIPE sets write_failed, so the send_chunk for the caller's own
      // data below reports the failure.
      send_chunk(w, part.data(), static_cast<int>(part.size()));
    }
    w.cached_header.clear();
    w.set_stage(output_stage::packet_header);
  }
  w.logger->debug("Writing {} packet size {}", kind_name(w.kind), size);
  int const n = send_chunk(w, data, size);
  // set_stage logs two lines, so it runs for the first frame only.
  if (w.stage != output_stage::frame) w.set_stage(output_stage::frame);
  return n;
}

}  // namespace

char const* stage_name(output_stage s) noexcept {
  switch (s) {
    case output_stage::nothing: return "nothing";
    case output_stage::http_header: return "HTTP header";
    case output_stage::packet_header: return "packet header";
    case output_stage::frame: return "frame";
  }
  return "unknown";
}

char const* kind_name(output_kind k) noexcept {
  switch (k) {
    case output_kind::initial: return "initial";
    case output_kind::header: return "header";
    case output_kind::frame: return "frame";
    case output_kind::trailer: return "trailer";
  }
  return "unknown";
}

void output_writer::set_stage(output_stage next) {
  logger->debug("Changing write progress from {}", stage_name(stage));
  stage = next;
  logger->debug("Changed write progress to {}", stage_name(stage));
}

// Reports to FFmpeg by return value: the number of bytes taken, or a negative AVERROR code. It
// catches everything because a C++ exception must not unwind through FFmpeg's C frames.
int write_media_output(void* opaque, std::uint8_t* data, int size) noexcept {
  auto* w = static_cast<output_writer*>(opaque);
  if (w == nullptr || data == nullptr || size < 0) return AVERROR(EINVAL);
  try {
    switch (w->kind) {
      case output_kind::header:
        w->logger->debug("Caching header packet size {}", size);
        // Copied, because the buffer belongs to FFmpeg and may be reused once this call returns.
        w->cached_header.emplace_back(data, data + size);
        return size;
      case output_kind::frame: return write_frame(*w, data, size);
      case output_kind::trailer:
        // A short file may reach the socket only with the trailer: the head
        // and the cached header go out first then.
        if (w->stage == output_stage::nothing) return write_frame(*w, data, size);
        w->logger->debug("Writing {} packet size {}", kind_name(w->kind), size);
        return send_chunk(*w, data, size);
      default: w->logger->debug("Unexpected output stage for size {}", size); return 0;
    }
  } catch (std::bad_alloc const&) {
    return AVERROR(ENOMEM);
  } catch (...) {
    return AVERROR_EXTERNAL;
  }
}

// Sends a reply without a body for 415 or 500; another code, say 404, leaves reason null and
// writes nothing, with the stage unchanged. After a reply the stage blocks a second head, and
// since no sender was created, send_chunk answers EPIPE.
void write_error_header(output_writer& w, int code) {
  if (w.stage != output_stage::nothing) {
    w.logger->debug("Can't write HTTP header for code {} - already written", code);
    return;
  }
  char const* reason = nullptr;
  if (code == 415) reason = "Unsupported Media Type";
  if (code == 500) reason = "Internal Server Error";
  if (reason == nullptr) {
    w.logger->debug("Can't write HTTP header for code {}", code);
    return;
  }
  w.logger->debug("Writing HTTP {} header", code);
  auto& req = *w.connection;
  req.write_fmt("HTTP/1.1 {} {}\r\n", code, reason);
  add_cors_headers(req);
  req.write("Server: libtorrent-webui/0.1\r\nContent-Length: 0\r\n\r\n");
  w.set_stage(output_stage::http_header);
  w.status = code;
}

int send_chunk(output_writer& w, std::uint8_t const* data, int length) {
  // An empty chunk would end a chunked body, so zero bytes are not passed on.
  if (length < 1) return 0;
  if (w.write_failed || !w.sender) return AVERROR(EPIPE);
  // A stop returns its own code and leaves write_failed alone, unlike the broken pipe below.
  if (streaming_stopped(w)) return AVERROR_EXIT;
  int const r = w.sender->push_chunk({data, static_cast<std::size_t>(length)});
  if (r == 0) return length;
  if (r == AVERROR(EPIPE)) {
    w.write_failed = true;
    w.logger->debug("{}: interrupted writing a chunk of {} bytes", static_cast<void*>(w.connection),
                    length);
  }
  return r;
}

bool end_body(output_writer& w) {
  if (w.write_failed || !w.sender) return false;
  // The leading line break ends the last chunk's data; the zero-size chunk and the empty line
  // after it end the body. finish runs only when the push returned 0, and a failure of either sets
  // write_failed, so a repeated call returns false at once.
  bool const ok = w.sender->push_raw("\r\n0\r\n\r\n") == 0 && w.sender->finish();
  if (!ok) w.write_failed = true;
  return ok;
}

}  // namespace velmora
