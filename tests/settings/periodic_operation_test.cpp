/*
 * Tests the life cycle of a background job: its return codes, states, log lines, and behaviour
 * when stopped at awkward moments. A small subclass counts passes and can run a test's own
 * function in each. The job's thread shares a recursive mutex with the fixture and reports to a
 * recording logger, so tests can check the order of events after the fact. Progress is awaited
 * through the pass counter instead of fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/settings/periodic_operation.hpp"
#include "tests/settings/recording_logger.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using velmora::periodic_operation;

class counting_operation : public periodic_operation {
 public:
  using periodic_operation::periodic_operation;
  // The thread calls run_once, which uses the members below, so it has to be stopped here, before
  // they are destroyed. Leaving this to the base destructor would be too late.
  ~counting_operation() override { stop(); }

  // Atomic because the job's thread counts while the test thread reads.
  std::atomic<int> passes{0};
  std::function<void()> work;  // set before start

 protected:
  void run_once() override {
    // Counted before the work runs, so a pass that throws or blocks is included.
    ++passes;
    if (work) work();
  }
};

class periodic_operation_test : public sandbox_test {
 protected:
  periodic_operation_test() {
    // The short interval is set before the job is constructed; a test that wants another interval
    // builds its own job afterwards.
    cfg().periodic_interval = std::chrono::milliseconds(20);
    op = std::make_unique<counting_operation>(mutex);
    op->set_logger(log);
  }

  std::shared_ptr<std::recursive_mutex> mutex = std::make_shared<std::recursive_mutex>();
  std::shared_ptr<recording_logger> log = std::make_shared<recording_logger>();
  // Declared last, so it is destroyed first, while the mutex and logger still exist.
  std::unique_ptr<counting_operation> op;
};

// Drops the per-pass "operation status" lines, whose number varies with timing, so the rest can be
// compared exactly.
std::vector<std::string> thread_lines(std::vector<std::string> const& all) {
  std::vector<std::string> out;
  for (auto const& l : all)
    if (l.starts_with("thread status: ") || l.starts_with("Waiting for operator")) out.push_back(l);
  return out;
}

TEST_F(periodic_operation_test, stop_without_start_reports_initialized) {
  // start and stop return 0 when they changed something and 1 when there was nothing to do.
  EXPECT_EQ(op->stop(), 1);
  EXPECT_EQ(log->lines(), std::vector<std::string>{"thread status: initialized (0)"});
  EXPECT_EQ(op->state(), periodic_operation::initialized);
}

TEST_F(periodic_operation_test, start_twice_then_stop_twice) {
  EXPECT_EQ(op->start(), 0);
  EXPECT_EQ(op->start(), 1);
  EXPECT_EQ(op->stop(), 0);
  EXPECT_EQ(op->stop(), 1);
  EXPECT_EQ(op->state(), periodic_operation::stopped);
}

TEST_F(periodic_operation_test, full_sequence_of_status_lines) {
  ASSERT_EQ(op->start(), 0);
  // Once a second pass has begun, the first has logged all its steps, which the check of four
  // lines below relies on.
  ASSERT_TRUE(wait_until([&] { return op->passes >= 2; }));
  ASSERT_EQ(op->stop(), 0);

  std::vector<std::string> const expected{
      "thread status: started (1)", "thread status: running (2)",
      "thread status: halting (3)", "Waiting for operator thread to stop (0 canceled)",
      "thread status: exiting (4)", "thread status: stopped (5)"};
  EXPECT_EQ(thread_lines(log->lines()), expected);

  // Every pass reports its steps, in order.
  auto all = log->lines();
  auto first = std::find(all.begin(), all.end(), "thread status: running (2)");
  ASSERT_NE(first, all.end());
  std::vector<std::string> pass(first + 1, first + 5);
  EXPECT_EQ(pass, (std::vector<std::string>{
                      "operation status: Assessing", "operation status: Start checking",
                      "operation status: End checking", "operation status: Waiting"}));
}

TEST_F(periodic_operation_test, stop_right_after_start_always_joins) {
  // Mostly this stops a thread that has not taken the mutex yet (state 1);
  // sometimes one that is already running. Both must end joined.
  int never_ran = 0;
  // Many rounds, because which side wins the race between stop and the new thread depends on
  // scheduling.
  for (int i = 0; i < 200; ++i) {
    log->clear();
    ASSERT_EQ(op->start(), 0) << i;
    ASSERT_EQ(op->stop(), 0) << i;
    ASSERT_EQ(op->state(), periodic_operation::stopped) << i;
    auto lines = thread_lines(log->lines());
    auto halt = std::find(lines.begin(), lines.end(), "thread status: halting (3)");
    ASSERT_NE(halt, lines.end()) << i;
    // Nothing may start running once stop has asked it to halt.
    EXPECT_EQ(std::find(halt, lines.end(), "thread status: running (2)"), lines.end()) << i;
    ASSERT_EQ(lines.back(), "thread status: stopped (5)") << i;
    // The search ends at the halting line, so getting halt back means that "running" was not
    // logged before it.
    if (std::find(lines.begin(), halt, "thread status: running (2)") == halt) ++never_ran;
  }
  // Recorded but not asserted, since the count differs from run to run.
  RecordProperty("stopped_before_running", never_ran);

  // Deterministically in state 1: the thread waits for the mutex we hold.
  {
    // The thread cannot reach running while this lock is held. The mutex is recursive, so start
    // may lock it again on this thread. The block ends before stop, so the thread can get the
    // mutex and exit.
    std::lock_guard hold(*mutex);
    ASSERT_EQ(op->start(), 0);
    EXPECT_EQ(op->state(), periodic_operation::started);
  }
  EXPECT_EQ(op->stop(), 0);
  EXPECT_EQ(op->state(), periodic_operation::stopped);
}

TEST_F(periodic_operation_test, restarts_after_stop) {
  ASSERT_EQ(op->start(), 0);
  ASSERT_TRUE(wait_until([&] { return op->passes >= 1; }));
  ASSERT_EQ(op->stop(), 0);
  // The counter is not reset by a restart, so the second run is recognised by passing this value.
  int const before = op->passes;
  ASSERT_EQ(op->start(), 0);
  ASSERT_TRUE(wait_until([&] { return op->passes > before; }));
  EXPECT_EQ(op->state(), periodic_operation::running);
  EXPECT_EQ(op->stop(), 0);
}

TEST_F(periodic_operation_test, stop_does_not_wait_out_the_interval) {
  cfg().periodic_interval = std::chrono::minutes(10);
  auto slow = std::make_unique<counting_operation>(mutex);
  ASSERT_EQ(slow->start(), 0);
  // After this first pass the job has ten minutes to wait, so stop has to interrupt that wait.
  ASSERT_TRUE(wait_until([&] { return slow->passes == 1; }));
  auto const t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow->stop(), 0);
  // Far below the ten-minute wait the loop was in.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
  EXPECT_EQ(slow->passes, 1);
}

TEST_F(periodic_operation_test, failing_pass_does_not_end_the_job) {
  op->work = [] { throw std::runtime_error("boom"); };
  ASSERT_EQ(op->start(), 0);
  // Each pass throws, so reaching three shows that the loop outlives the exception.
  EXPECT_TRUE(wait_until([&] { return op->passes >= 3; }));
  EXPECT_EQ(op->state(), periodic_operation::running);
  EXPECT_EQ(op->stop(), 0);
}

TEST_F(periodic_operation_test, pass_runs_without_the_mutex) {
  // The owner's operations must not wait for a slow pass.
  std::atomic<bool> in_pass{false}, release{false};
  op->work = [&] {
    in_pass = true;
    wait_until([&] { return release.load(); });
  };
  ASSERT_EQ(op->start(), 0);
  ASSERT_TRUE(wait_until([&] { return in_pass.load(); }));
  bool locked = false;
  {
    // try_to_lock returns at once, so a pass that held the mutex would show up as false and not as
    // a hang.
    std::unique_lock lock(*mutex, std::try_to_lock);
    locked = lock.owns_lock();
  }
  // The pass has to be released before stop, which waits for it to finish.
  release = true;
  EXPECT_TRUE(locked);
  EXPECT_EQ(op->stop(), 0);
}

TEST_F(periodic_operation_test, a_job_driven_by_steps_runs_one_pass_per_step) {
  op->set_manual_steps(true);
  EXPECT_FALSE(op->step()) << "not started";
  ASSERT_EQ(op->start(), 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(op->step());
    // Checked right after step without waiting: step returns once its pass has been counted.
    EXPECT_EQ(op->passes, i) << "one pass per step, none on the interval";
  }
  EXPECT_EQ(op->stop(), 0);
  EXPECT_FALSE(op->step()) << "stopped";
  EXPECT_EQ(op->passes, 3);
}

TEST_F(periodic_operation_test, destruction_while_running_joins) {
  ASSERT_EQ(op->start(), 0);
  ASSERT_TRUE(wait_until([&] { return op->passes >= 1; }));
  // Destroys the job without an explicit stop, leaving that to its destructor.
  op.reset();  // must neither hang nor terminate
  SUCCEED();
}

}  // namespace
}  // namespace velmora::test
