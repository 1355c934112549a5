// The history worker against a real engine: it keeps statuses fresh, survives
// a lost state update, and stops cleanly whenever stop comes.
#include <atomic>

#include "tests/history/history_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

class history_worker : public history_test {
 protected:
  static history_options fast(std::chrono::milliseconds timeout = 300ms) {
    history_options o;
    o.post_interval = 20ms;
    o.update_timeout = timeout;
    return o;
  }
};

TEST_F(history_worker, keeps_asking_for_state_updates) {
  watchdog dog(60s, "keeps_asking_for_state_updates");
  auto& h = make_history(fast());
  auto const start = h.current_frame();
  ASSERT_TRUE(pump_until([&] { return h.current_frame() >= start + 5; }));
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_running);
  EXPECT_EQ(h.updates_missed(), 0u);

  // A change made by the engine reaches the history without anybody asking.
  auto a = add(fake_torrent("a"), normal_add_value);
  a.set_upload_limit(1234);
  a.resume();
  ASSERT_TRUE(pump_until(
      [&] { return !(h.get_torrent_status(key_of(a)).flags & lt::torrent_flags::paused); }));

  h.stop();
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_ended);
  auto const requested = h.updates_requested();
  pump_for(200ms);
  EXPECT_EQ(h.updates_requested(), requested);  // no worker after stop
}

TEST_F(history_worker, a_lost_state_update_is_asked_for_again) {
  watchdog dog(60s, "a_lost_state_update_is_asked_for_again");
  auto& h = make_history(fast(300ms));
  // The engine's first state updates are lost on the way.
  int dropped = 0;
  ASSERT_TRUE(pump_until([&] { return dropped >= 1; }, 10s,
                         [&](lt::alert const* a) {
                           if (a->type() != lt::state_update_alert::alert_type) return true;
                           ++dropped;
                           return false;
                         }));
  auto const frozen = h.current_frame();
  // Statuses must not stay frozen: after its time-out the worker asks again,
  // and that update is applied.
  ASSERT_TRUE(pump_until([&] { return h.current_frame() > frozen; }, 10s));
  EXPECT_GE(h.updates_missed(), 1u);
  EXPECT_GE(h.updates_requested(), 2u);
  auto const warnings = log_lines(spdlog::level::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find("no state update"), std::string::npos) << warnings.front();
  h.stop();
}

TEST_F(history_worker, stop_before_the_worker_ran_still_ends_it) {
  watchdog dog(60s, "stop_before_the_worker_ran_still_ends_it");
  // The worker thread exists but is held back until stop has asked it to end.
  std::atomic<velmora::torrent_history*> self{nullptr};
  history_options o = fast();
  o.on_worker_start = [&self] {
    wait_until([&] {
      auto* h = self.load();
      return h != nullptr && h->worker_state() == velmora::torrent_history::worker_stop_requested;
    });
  };
  auto& h = make_history(std::move(o));
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_started);
  self = &h;
  h.stop();  // must return: the late worker must not turn the stop into "running"
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_ended);
  EXPECT_EQ(h.updates_requested(), 0u);

  h.start();  // no worker after a stop
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_ended);
  h.stop();  // twice is harmless
}

TEST_F(history_worker, stop_and_destruction_in_every_order) {
  watchdog dog(120s, "stop_and_destruction_in_every_order");
  {
    // Never started.
    auto& h = make_history(manual());
    h.stop();
    h.start();
    EXPECT_NE(h.worker_state(), velmora::torrent_history::worker_running);
  }
  // Start and stop at once, many times: whatever point the worker reached.
  for (int i = 0; i < 50; ++i) {
    auto& h = make_history(fast());
    if (i % 2 == 0) h.stop();
    history_.reset();  // the destructor stops a running worker itself
  }
  // Stop while the worker waits for an update that will never come.
  auto& h = make_history(fast(60s));
  ASSERT_TRUE(wait_until([&] { return h.updates_requested() >= 1; }));
  h.stop();
  EXPECT_EQ(h.worker_state(), velmora::torrent_history::worker_ended);
}

}  // namespace
}  // namespace velmora::test
