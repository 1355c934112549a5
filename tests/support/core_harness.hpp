#pragma once
// The session layer of the test fixtures: a web_session built in the
// sandbox's data folder, a recording platform, and the main loop that the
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

namespace velmora::test {

// A platform that records what the core asks of it.
class recording_platform : public platform_api {
 public:
  struct notification {
    int level;
    std::string title, message, subject;
    int code;
  };
  void set_autostart(bool on) override;
  void launch_web_ui(std::string const& user, std::string const& password,
                     std::string const& base_url, std::string const& media,
                     std::shared_ptr<spdlog::logger> log, bool only_if_not_running,
                     bool first_run) override;
  std::string generate_uuid() override;
  bool notify(int level, std::string const& title, std::string const& message, int code,
              std::string const& subject, std::string const& category,
              std::string const& label) override;
  bool is_default_handler(std::shared_ptr<spdlog::logger>) override { return false; }
  bool make_default_handler(std::shared_ptr<spdlog::logger>) override { return true; }
  void restart_for_update() override {}
  std::string pick_path(fs_picker_descriptor) override { return {}; }
  std::vector<browser_record> list_directory(std::string const&, bool, bool) override { return {}; }
  std::vector<browser_record> list_volumes() override { return {}; }

  std::vector<notification> notifications() const;
  std::vector<bool> autostart_calls() const;
  std::vector<std::string> launched_bases() const;
  int uuids_generated() const { return uuids_.load(); }

 private:
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<notification> notifications_;
  std::vector<bool> autostart_;
  std::vector<std::string> launched_;
  std::atomic<int> uuids_{0};
};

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
