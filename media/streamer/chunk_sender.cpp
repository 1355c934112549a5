#include "media/streamer/chunk_sender.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace velmora {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at the stop flags.
constexpr auto send_wait_slice = 100ms;

// Room for a full queue and the framing of its last chunk: the buffers
// never grow past it (a longer string would double its capacity).
constexpr std::size_t buffer_capacity = chunk_sender::queue_limit + 64;

}  // namespace

chunk_sender::chunk_sender(target t) : target_(std::move(t)) {
  pending_.reserve(buffer_capacity);
  thread_ = std::thread([this] { run(); });
}

chunk_sender::~chunk_sender() {
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    if (!done_) {
      discard_ = true;
      closing_ = true;
      cut = writing_;
    }
  }
  wake_.notify_all();
  if (cut && target_.cut) {
    try {
      target_.cut();
    } catch (...) {
      // The join below then waits for the write to fail by itself.
    }
  }
  if (thread_.joinable()) thread_.join();
}

bool chunk_sender::stopped() const {
  try {
    return target_.stopped && target_.stopped();
  } catch (...) {
    return true;
  }
}

bool chunk_sender::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::size_t chunk_sender::peak_queued() const {
  std::lock_guard lock(mutex_);
  return peak_queued_;
}

template <typename Append>
int chunk_sender::push(std::size_t size, Append&& append) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failed_ || done_ || closing_) return AVERROR(EPIPE);
    if (pending_.empty() || pending_.size() + size <= queue_limit) break;
    if (stopped()) return AVERROR_EXIT;
    room_.wait_for(lock, send_wait_slice);
  }
  append(pending_);
  peak_queued_ = std::max(peak_queued_, pending_.size());
  lock.unlock();
  wake_.notify_one();
  return 0;
}

int chunk_sender::push_chunk(std::span<std::uint8_t const> data) {
  if (data.empty()) return AVERROR(EINVAL);  // a zero chunk would end the body
  constexpr std::size_t framing = 2 + 16 + 2;
  return push(data.size() + framing, [&](std::string& out) {
    fmt::format_to(std::back_inserter(out), "\r\n{:X}\r\n", data.size());
    out.append(reinterpret_cast<char const*>(data.data()), data.size());
  });
}

int chunk_sender::push_raw(std::string_view bytes) {
  return push(bytes.size(), [&](std::string& out) { out.append(bytes); });
}

bool chunk_sender::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  // The thread ends once the queue is out. Each write ends: the client takes
  // it, the connection fails, or stop cuts it through the busy set.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return !failed_;
}

void chunk_sender::run() noexcept {
  // Named apart from the server's workers, whose name it would inherit.
  pthread_setname_np(pthread_self(), "stream-sender");
  std::string sending;  // the buffer being written; swapped with pending_
  try {
    sending.reserve(buffer_capacity);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        while (pending_.empty() && !closing_ && !discard_) wake_.wait_for(lock, send_wait_slice);
        if (discard_ || pending_.empty()) break;
        sending.swap(pending_);
        writing_ = true;
      }
      room_.notify_all();
      bool const ok = target_.write(sending);
      sending.clear();
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!ok) {
        failed_ = true;
        break;
      }
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    done_ = true;
    // Nothing more goes out: the bytes still queued are dropped.
    std::string().swap(pending_);
  }
  room_.notify_all();
}

}  // namespace velmora
