#pragma once
// The HTTP side of a "/stream" reply: FFmpeg's output I/O writes through
// write_media_output, which keeps the container header in memory until the
// first frame, then writes the 200 head and queues every write as one chunk
// of a chunked body for the reply's sender thread. Until that first frame an
// error status can still be sent (write_error_header).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "media/streamer/chunk_sender.hpp"

namespace velmora {

class http_request;
class connection_abort_handle;
struct streamer_state;

// How far the HTTP reply has got; only moves forwards.
enum class output_stage : std::int32_t {
  nothing = 0,
  http_header = 1,
  packet_header = 2,
  frame = 3
};
// What FFmpeg is writing at this moment; set before each FFmpeg call that writes.
enum class output_kind : std::int32_t { initial = 0, header = 1, frame = 2, trailer = 3 };

char const* stage_name(output_stage s) noexcept;
char const* kind_name(output_kind k) noexcept;

struct output_writer {
  http_request* connection = nullptr;
  std::string content_type;
  std::shared_ptr<spdlog::logger> logger;
  output_stage stage = output_stage::nothing;
  output_kind kind = output_kind::initial;
  int status = 0;  // 0 before any, then 200, 415 or 500
  std::vector<std::vector<std::uint8_t>> cached_header;

  // The streamer's stop flag and its set of connections inside a write.
  streamer_state* state = nullptr;
  // This request's connection, for the busy set.
  std::shared_ptr<connection_abort_handle> abort_handle;
  // A socket write failed (the client went away).
  bool write_failed = false;
  // Writes the body from the 200 head on; made with the head.
  std::optional<chunk_sender> sender;

  void set_stage(output_stage next);
};

// FFmpeg's write callback (opaque: the output_writer). The count written,
// or a negative FFmpeg error; never throws.
int write_media_output(void* opaque, std::uint8_t* data, int size) noexcept;

// A complete bodiless error reply (415 or 500), when nothing was written yet.
void write_error_header(output_writer& writer, int code);

// One chunk: "\r\n", the length in upper-case hex, "\r\n", the data,
// queued for the sender. The length; 0 for empty data (no chunk: a zero
// chunk would end the body); AVERROR_EXIT when streaming stopped; a negative
// error when the connection failed (now or with an earlier chunk).
int send_chunk(output_writer& writer, std::uint8_t const* data, int length);

// Ends the body with the final chunk and waits until the sender has written
// everything; false when some of it did not go out.
bool end_body(output_writer& writer);

}  // namespace velmora
