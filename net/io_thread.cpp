#include "net/io_thread.hpp"

namespace velmora::net {

io_thread::io_thread() : work_(std::in_place, io_.get_executor()) {
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, ended = std::move(ended)]() mutable {
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        // A handler that throws must not end the thread; keep serving.
      }
    }
    ended.set_value();
  });
}

io_thread::~io_thread() { stop(); }

void io_thread::stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  work_.reset();
  if (grace > std::chrono::milliseconds::zero()) ended_.wait_for(grace);
  io_.stop();
  thread_.join();
}

}  // namespace velmora::net
