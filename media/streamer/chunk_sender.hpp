#pragma once
// Writes the body of a "/stream" reply on a thread of its own, so that the
// request's worker demuxes and muxes the next fragment while the socket
// takes the one before.
//
// The worker appends whole chunks to one buffer while the thread writes the
// other; a worker whose buffer is full waits until the thread takes it, so a
// stream holds at most two buffers of `queue_limit` bytes (or of one bigger
// chunk). Bytes go out in the order they were queued, each buffer in one
// call of the `write` function. A write that fails ends the thread, and
// every later push fails with EPIPE.
//
// Threads: the constructor, push_*, finish and the destructor run on the
// request's worker; `write` runs on the sender's thread, `stopped` on both,
// `cut` on the worker. The thread is joined by finish or by the destructor,
// so it never outlives the request. Nothing it meets escapes it. The
// worker's waits look at `stopped` every 100 ms; a write itself ends when
// the client takes it, the connection fails or is cut.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace velmora {

class chunk_sender {
 public:
  // Bytes the worker may queue ahead of the thread: a few fragments, so
  // that the worker seldom waits for a thread that was slow to wake.
  static constexpr std::size_t queue_limit = 2 << 20;

  struct target {
    // Writes bytes to the client; false when the connection failed.
    std::function<bool(std::string_view)> write;
    // Streaming stopped: a worker waiting for room gives up.
    std::function<bool()> stopped;
    // Cuts the connection, so that a write the client does not take returns.
    std::function<void()> cut;
  };

  // Starts the thread; throws std::system_error when it cannot.
  explicit chunk_sender(target t);
  // Drops what was not written; a write still in progress then is cut
  // (the reply is incomplete anyway) so that the join cannot hang.
  ~chunk_sender();
  chunk_sender(chunk_sender const&) = delete;
  chunk_sender& operator=(chunk_sender const&) = delete;

  // Queues one chunk: "\r\n", the length in upper-case hex, "\r\n", the
  // data, which must not be empty. 0 when queued; AVERROR(EPIPE) once a
  // write failed; AVERROR_EXIT when streaming stopped.
  int push_chunk(std::span<std::uint8_t const> data);
  // Queues bytes as they are (the final chunk); results as push_chunk.
  int push_raw(std::string_view bytes);

  // Waits until all that was queued is written, then ends the thread. True
  // when every byte went out; false after a failed write or a stop.
  bool finish();

  // A write failed (the client went away or the connection was cut).
  bool failed() const;
  // The most bytes queued at once and not yet taken by the thread.
  std::size_t peak_queued() const;

 private:
  template <typename Append>
  int push(std::size_t size, Append&& append);
  bool stopped() const;
  void run() noexcept;

  target target_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread: bytes queued or closing
  std::condition_variable room_;  // the worker: buffer taken, written or failed
  // Guarded by mutex_:
  std::string pending_;   // filled by the worker
  bool writing_ = false;  // the thread is inside a socket write
  bool closing_ = false;  // no more pushes; the thread ends when pending_ is out
  bool discard_ = false;  // end at once, unwritten bytes dropped
  bool failed_ = false;
  bool done_ = false;  // the thread left its loop
  std::size_t peak_queued_ = 0;

  std::thread thread_;  // last: started when everything above exists
};

}  // namespace velmora
