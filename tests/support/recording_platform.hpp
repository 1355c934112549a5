#pragma once
// A platform that records what the core asks of it (notifications, autostart,
// web-UI launches, UUIDs) and answers the rest with nothing. Any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/platform_api.hpp"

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

}  // namespace velmora::test
