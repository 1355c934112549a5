/*
 * Owns one web_session at a time and runs its alert handling on the test's thread. The engine's
 * notification only posts a task to loop, and the task runs when a test pumps. The shared alive_
 * flag outlives the core, so a task still queued at destruction can tell that its core is gone.
 */
#include "tests/support/core_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/base/config.hpp"
#include "core/paths/paths.hpp"

namespace velmora::test {

core_harness::core_harness() = default;

core_harness::~core_harness() { destroy(); }

web_session& core_harness::create(bool start) {
  destroy();
  auto& cfg = current_config();
  // Only port 19575 is swapped for a free one; another port set by the test is kept.
  if (cfg.server_port == 19575) cfg.server_port = static_cast<std::uint16_t>(free_port());
  core_ = std::make_unique<web_session>(downloads_folder_path(), &platform, update_platform, 1);
  alive_ = std::make_shared<std::atomic<bool>>(true);
  web_session* raw = core_.get();
  auto alive = alive_;
  core_->engine().set_alert_notify([this, alive, raw] {
    if (alive->load())
      loop.post([alive, raw] {
        // Checked again here, since the core may have been destroyed after the task was posted.
        if (alive->load()) raw->process_alerts();
      });
  });
  if (start) core_->start();
  return *core_;
}

void core_harness::destroy() {
  if (!core_) return;
  alive_->store(false);
  core_->engine().set_alert_notify([] {});
  core_.reset();
  loop.run_for(std::chrono::milliseconds(0));  // drop tasks aimed at the old core
}

bool core_harness::pump_until(std::function<bool()> const& pred,
                              std::chrono::milliseconds timeout) {
  return loop.run_until(
      [&] {
        if (core_) core_->tick();
        return pred();
      },
      timeout);
}

bool core_harness::pump_while(std::function<void()> const& work,
                              std::chrono::milliseconds timeout) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  bool const finished = pump_until([&] { return done.load(); }, timeout);
  // The join has no time limit, so after a time-out this still waits until work returns.
  t.join();
  return finished;
}

}  // namespace velmora::test
