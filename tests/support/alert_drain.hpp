#pragma once
// Pops a session's alerts on a thread of its own until destroyed. The
// piece-read service hears of finished reads only through alerts the engine
// queues, so a session that has no dispatcher must still have them popped.
// Header-only: the fuzz targets compile it without the test libraries.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>

namespace velmora::test {

class alert_drain {
 public:
  explicit alert_drain(lt::session& ses)
      : thread_([this, &ses] {
          std::vector<lt::alert*> alerts;
          while (!stop_.load()) {
            ses.wait_for_alert(std::chrono::milliseconds(20));
            ses.pop_alerts(&alerts);
          }
        }) {}
  ~alert_drain() {
    stop_ = true;
    thread_.join();
  }
  alert_drain(alert_drain const&) = delete;
  alert_drain& operator=(alert_drain const&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::test
