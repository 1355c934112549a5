#pragma once
// The session layer of the test fixtures: a web_session built in the
// sandbox's data folder over a recording platform, and the main loop that the
// engine's alert notifications are posted to.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/main_loop.hpp"
#include "core/platform/platform_api.hpp"
#include "app/session/web_session.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/recording_platform.hpp"

namespace velmora::test {

class core_harness {
 public:
  core_harness();
  ~core_harness();

  // Builds (and starts, unless start is false) the core in the current
  // configuration's folders; the engine's alert notifications post
  // process_alerts to loop.
  web_session& create(bool start = true);
  // Stops and destroys the core (as the shell does at quit).
  void destroy();
  web_session& core() { return *core_; }
  bool alive() const { return core_ != nullptr; }

  // Pumps the main loop (alerts) until pred holds; false on time-out.
  bool pump_until(std::function<bool()> const& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs work on a thread of its own and pumps the main loop meanwhile, for
  // at most timeout; then joins the thread. False when work outlived the
  // pumping.
  bool pump_while(std::function<void()> const& work, std::chrono::milliseconds timeout);

  main_loop loop;
  recording_platform platform;
  // Handed to the core when it is created; none by default.
  update_platform_api* update_platform = nullptr;

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
  std::unique_ptr<web_session> core_;
};

}  // namespace velmora::test
