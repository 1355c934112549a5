// The GLib main loop behind the executor interface: order, threads, bounded
// batches, run_sync at quit, escaping exceptions.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <glib.h>

#include "app/shell/glib_main_loop.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Drives glib_main_loop from the test's own thread while other threads post jobs or wait in
// run_sync. Jobs pass through one queue and run on the thread that runs the loop, and pending()
// shows what is still queued. Once quit() is called, or a job throws, queued jobs are dropped and
// waiting callers are let go with an empty answer. Results kept in plain variables are read only
// after the loop has returned or the thread is joined.
TEST(GlibMainLoop, PostsFromFourThreadsRunInEachThreadsOrderOnTheLoopThread) {
  glib_main_loop loop;
  constexpr int per_thread = 500;
  std::vector<std::vector<int>> seen(4);
  std::atomic<int> ran{0};
  bool off_thread = false;
  auto const loop_thread = std::this_thread::get_id();
  // Holds the posters back until all four exist, so that their posts overlap.
  std::latch go(1);
  std::vector<std::jthread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < per_thread; ++i) {
        loop.post([&, t, i] {
          off_thread |= std::this_thread::get_id() != loop_thread;
          seen[static_cast<std::size_t>(t)].push_back(i);
          // The 2000th job, 4 times 500, ends the loop; a lost job would leave it running.
          if (++ran == 4 * per_thread) loop.quit();
        });
      }
    });
  }
  go.count_down();
  loop.run();
  EXPECT_FALSE(off_thread);
  for (auto const& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

TEST(GlibMainLoop, PostWhileNoLoopRunsWaitsForTheLoopThread) {
  glib_main_loop loop;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread::id poster;
  std::thread([&] {
    poster = std::this_thread::get_id();
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  // The posting thread has ended, so a job run inline by post would have shown by now.
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(loop.pending(), 1u);
  ASSERT_TRUE(loop.run_until([&] { return ran.load(); }, 10s));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(ran_on, poster);
}

TEST(GlibMainLoop, AJobThatKeepsPostingDoesNotStarveOtherSources) {
  glib_main_loop loop;
  // Each run queues the job again, so the queue never drains. A loop that worked until the queue
  // was empty would never reach the timeout below.
  std::function<void()> again = [&] { loop.post(again); };
  loop.post(again);
  bool fired = false;
  g_timeout_add(
      0,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  EXPECT_TRUE(loop.run_until([&] { return fired; }, 20s));
  loop.quit();
}

TEST(GlibMainLoop, RunSyncRunsInlineOnTheLoopThreadAndHopsFromOthers) {
  glib_main_loop loop;
  // No loop is running here: a call that queued the job and waited would block the very thread
  // that has to run it.
  EXPECT_EQ(run_sync(loop, [] { return std::string("inline"); }), "inline");
  std::string answer;
  std::thread::id ran_on;
  std::jthread caller([&] {
    answer = run_sync(loop, [&] {
      ran_on = std::this_thread::get_id();
      // The loop is told to quit inside the job, yet the caller must still get this job's result.
      loop.quit();
      return std::string("hop");
    });
  });
  loop.run();
  caller.join();
  EXPECT_EQ(answer, "hop");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GlibMainLoop, RunSyncAnswersEmptyToWaitingAndLaterCallersOnceQuitting) {
  glib_main_loop loop;
  std::atomic<bool> ran{false};
  // Starts as "unset" to tell an empty answer from no answer.
  std::string waiting_answer = "unset";
  std::atomic<bool> returned{false};
  std::jthread waiting([&] {
    waiting_answer = run_sync(loop, [&] {
      ran = true;
      return std::string("late");
    });
    returned = true;
  });
  // The caller waits once its job is queued; the loop never ran it.
  ASSERT_TRUE(wait_until([&] { return loop.pending() == 1; }));
  EXPECT_FALSE(returned.load());
  // Quitting wakes the caller while its job is still queued, and that job must not run afterwards.
  loop.quit();
  waiting.join();
  EXPECT_EQ(waiting_answer, "");
  EXPECT_FALSE(ran.load());

  std::string later = "unset";
  std::jthread([&] { later = run_sync(loop, [] { return std::string("x"); }); }).join();
  EXPECT_EQ(later, "");
  // The loop's own thread gets the empty answer too, though it ran such a job inline before
  // quitting.
  EXPECT_EQ(run_sync(loop, [] { return std::string("x"); }), "");
}

TEST(GlibMainLoop, AnEscapingExceptionIsLoggedAndEndsTheLoop) {
  glib_main_loop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  // Queued behind the throwing job, so it shows whether the loop carries on after the exception.
  loop.post([&] { after = true; });
  testing::internal::CaptureStderr();
  loop.run();
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("uncaught exception boom"), std::string::npos) << err;
  EXPECT_TRUE(loop.quitting());
  EXPECT_FALSE(after);
  loop.run();  // ended: returns at once
}

}  // namespace
}  // namespace velmora::test
