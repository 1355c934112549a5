// The shell's background queues: a strand runs one job at a time in order;
// joining the pool runs what was queued.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/shell/work_queues.hpp"

namespace velmora::test {
namespace {

TEST(WorkQueues, AStrandRunsItsJobsOneAtATimeInOrderAndJoinRunsWhatIsQueued) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> others{0};
  {
    thread_pool pool(4);
    strand s(pool);
    for (int i = 0; i < 500; ++i) {
      s.post([&, i] {
        if (++inside > 1) overlapped = true;
        order.push_back(i);
        --inside;
      });
      pool.post([&] { ++others; });
    }
    pool.join();
    pool.post([&] { ++others; });  // after the join: dropped
  }
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(others.load(), 500);
}

}  // namespace
}  // namespace velmora::test
