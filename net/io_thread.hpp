#pragma once
// An io_context with a thread of its own, for outbound transfers that must
// not share the engine's network thread (downloads, bulk forwarding).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace velmora::net {

class io_thread {
 public:
  io_thread();
  // stop(), then join.
  ~io_thread();
  io_thread(io_thread const&) = delete;
  io_thread& operator=(io_thread const&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Lets queued work finish for up to `grace` (requests end by their own
  // time-outs, or sooner when their callers cancel them), then stops the
  // context: completions still pending are destroyed without running.
  // Idempotent; must not be called from the thread itself.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds::zero());

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace velmora::net
