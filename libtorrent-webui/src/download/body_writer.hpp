#pragma once
// Writes reply bytes to a civetweb connection for a long transfer: advances
// by what each write took, retries a write that would block only while the
// client keeps taking bytes within the stall budget, and gives up when the
// server stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

struct mg_connection;

namespace velmora {

enum class write_result {
  ok,           // every byte went out
  client_gone,  // the connection failed (closed, reset)
  stalled,      // the client took nothing for the whole budget
  stopped,      // the stop predicate said so (server stopping)
};

class body_writer {
 public:
  // stop: asked between writes and while pausing; may be empty.
  // stall_budget: how long writes may go without a byte taken.
  body_writer(mg_connection* conn, std::function<bool()> stop,
              std::chrono::milliseconds stall_budget);

  write_result write(std::span<char const> data);

  std::uint64_t bytes_written() const noexcept { return written_; }

  // The pause between two attempts at a write that would block.
  static constexpr std::chrono::milliseconds retry_pause{100};
  // civetweb counts in int: bytes go out in pieces of at most this.
  static constexpr std::size_t max_write = 1 << 20;

 private:
  bool stopping() const;
  // Sleeps retry_pause in short slices; false when stop() turned true.
  bool pause() const;

  mg_connection* conn_;
  std::function<bool()> stop_;
  std::chrono::milliseconds budget_;
  std::chrono::steady_clock::time_point last_progress_;
  std::uint64_t written_ = 0;
};

}  // namespace velmora
