// The thread that writes a stream's body: chunk framing and order, the
// bounded queue, failed writes, stop and the destructor's cut.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/streamer/chunk_sender.hpp"
#include "tests/support/wait.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace velmora {

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// A client connection: collects what is written; a write can be held until
// released or cut, and can be made to fail.
struct fake_client {
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  std::vector<std::size_t> writes;  // bytes of each write call
  bool hold = false;                // writes wait while set
  bool cut = false;                 // the connection was cut
  std::size_t held_bytes = 0;       // the size of the write being held, 0 when none
  int fail_at = -1;                 // this write call (0-based) fails
  std::atomic<bool> stopped{false};
  std::atomic<int> cuts{0};

  chunk_sender::target target() {
    return {[this](std::string_view bytes) {
              std::unique_lock lock(m);
              if (hold) held_bytes = bytes.size();
              // Bounded: a test that forgets to release fails, it does not hang.
              cv.wait_for(lock, 10s, [&] { return !hold || cut; });
              held_bytes = 0;
              if (cut) return false;
              if (static_cast<int>(writes.size()) == fail_at) return false;
              writes.push_back(bytes.size());
              received.append(bytes);
              return true;
            },
            [this] { return stopped.load(); },
            [this] {
              ++cuts;
              std::lock_guard lock(m);
              cut = true;
              cv.notify_all();
            }};
  }
  void set_hold(bool h) {
    std::lock_guard lock(m);
    hold = h;
    cv.notify_all();
  }
  std::size_t write_count() {
    std::lock_guard lock(m);
    return writes.size();
  }
  std::size_t held() {
    std::lock_guard lock(m);
    return held_bytes;
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

}  // namespace

TEST(chunk_sender, frames_every_chunk_in_order_and_ends_with_the_final_chunk) {
  fake_client client;
  // Sizes around the hex digit boundaries, and chunks bigger than the queue.
  std::vector<std::size_t> const sizes = {
      1, 15, 16, 255, 256, 4095, 65536, chunk_sender::queue_limit, 700000, 300000, 1500000, 3};
  std::string expected;
  {
    chunk_sender sender(client.target());
    std::uint8_t seed = 0;
    for (std::size_t n : sizes) {
      auto const data = pattern(n, seed++);
      ASSERT_EQ(sender.push_chunk(data), 0) << n;
      expected += fmt::format("\r\n{:X}\r\n", n);
      expected.append(data.begin(), data.end());
    }
    ASSERT_EQ(sender.push_raw("\r\n0\r\n\r\n"), 0);
    expected += "\r\n0\r\n\r\n";
    EXPECT_TRUE(sender.finish());
    EXPECT_FALSE(sender.failed());
    // Empty data is refused: a zero-length chunk would end the body.
    EXPECT_EQ(sender.push_chunk({}), AVERROR(EINVAL));
    // Finished: nothing more is taken.
    auto const late = pattern(4, 1);
    EXPECT_EQ(sender.push_chunk(late), AVERROR(EPIPE));
  }
  EXPECT_EQ(client.received.size(), expected.size());
  EXPECT_TRUE(client.received == expected);
  EXPECT_EQ(client.cuts.load(), 0);
}

TEST(chunk_sender, a_client_that_does_not_read_holds_the_worker_at_the_queue_limit) {
  fake_client client;
  client.set_hold(true);
  chunk_sender sender(client.target());
  std::size_t constexpr chunk = 100 * 1024;
  int constexpr total = 64;  // far more than the queue holds
  std::atomic<int> pushed{0};
  auto worker = std::async(std::launch::async, [&] {
    auto const data = pattern(chunk, 9);
    for (int i = 0; i < total; ++i) {
      if (sender.push_chunk(data) != 0) return false;
      ++pushed;
    }
    return true;
  });
  // The thread holds one buffer in its write and the worker fills the other,
  // then waits: the chunks pushed are those of the held write and as many
  // as the queue takes.
  std::size_t const framed = chunk + fmt::format("\r\n{:X}\r\n", chunk).size();
  int const fit = static_cast<int>(chunk_sender::queue_limit / framed);
  ASSERT_TRUE(test::wait_until([&] { return client.held() > 0; }));
  int const in_write = static_cast<int>(client.held() / framed);
  ASSERT_TRUE(test::wait_until([&] { return pushed.load() == in_write + fit; }))
      << pushed.load() << " pushed, " << in_write << " in the write, " << fit << " fit";
  EXPECT_LT(in_write + fit, total);
  EXPECT_LE(sender.peak_queued(), chunk_sender::queue_limit);
  // Nothing more is taken while the write is held (a pause to give a wrong
  // push the chance to show; passing does not depend on its length).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pushed.load(), in_write + fit);

  client.set_hold(false);
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
  EXPECT_TRUE(sender.finish());
  EXPECT_EQ(client.received.size(), total * (chunk + fmt::format("\r\n{:X}\r\n", chunk).size()));
  EXPECT_LE(sender.peak_queued(), chunk_sender::queue_limit);
}

TEST(chunk_sender, a_failed_write_fails_the_next_push_and_the_finish) {
  fake_client client;
  client.fail_at = 1;
  chunk_sender sender(client.target());
  auto const data = pattern(1000, 3);
  ASSERT_EQ(sender.push_chunk(data), 0);
  ASSERT_TRUE(test::wait_until([&] { return client.write_count() == 1; }));
  ASSERT_EQ(sender.push_chunk(data), 0);  // taken; its write fails
  ASSERT_TRUE(test::wait_until([&] { return sender.failed(); }));
  EXPECT_EQ(sender.push_chunk(data), AVERROR(EPIPE));
  EXPECT_EQ(sender.push_raw("\r\n0\r\n\r\n"), AVERROR(EPIPE));
  EXPECT_FALSE(sender.finish());
  EXPECT_EQ(client.write_count(), 1u);
}

TEST(chunk_sender, stop_frees_a_waiting_worker_and_the_destructor_cuts_a_hanging_write) {
  fake_client client;
  client.set_hold(true);
  auto sender = std::make_unique<chunk_sender>(client.target());
  auto const big = pattern(chunk_sender::queue_limit, 5);
  ASSERT_EQ(sender->push_chunk(big), 0);  // taken by the thread, which hangs in its write
  ASSERT_TRUE(test::wait_until([&] { return client.held() > 0; }));
  ASSERT_EQ(sender->push_chunk(big), 0);  // fills the other buffer
  auto worker = std::async(std::launch::async, [&] { return sender->push_chunk(big); });
  EXPECT_EQ(worker.wait_for(300ms), std::future_status::timeout);
  client.stopped = true;
  ASSERT_EQ(worker.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(worker.get(), AVERROR_EXIT);

  auto const t0 = std::chrono::steady_clock::now();
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(client.cuts.load(), 1);
  EXPECT_TRUE(client.received.empty());
}

TEST(chunk_sender, the_destructor_leaves_an_idle_connection_alone) {
  fake_client client;
  {
    chunk_sender sender(client.target());
    ASSERT_EQ(sender.push_raw("abc"), 0);
    ASSERT_TRUE(test::wait_until([&] { return client.write_count() == 1; }));
  }
  EXPECT_EQ(client.cuts.load(), 0);
  EXPECT_EQ(client.received, "abc");
}

}  // namespace velmora
