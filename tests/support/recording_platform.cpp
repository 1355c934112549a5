/*
 * Notes autostart changes, web UI launches and notifications in lists and carries none of them
 * out. One mutex guards the lists, and the readers return copies, so a test can look while other
 * threads still call in.
 */
#include "tests/support/recording_platform.hpp"

#include <cstdio>

namespace velmora::test {

void recording_platform::set_autostart(bool on) {
  std::lock_guard lock(mutex_);
  autostart_.push_back(on);
}

void recording_platform::launch_web_ui(std::string const&, std::string const&,
                                       std::string const& base_url, std::string const&,
                                       std::shared_ptr<spdlog::logger>, bool, bool) {
  std::lock_guard lock(mutex_);
  // Only the base URL is kept; the other arguments are ignored.
  launched_.push_back(base_url);
}

std::string recording_platform::generate_uuid() {
  int n = ++uuids_;
  char buf[40];
  // Pads the count to 32 hex digits, without dashes: 26 becomes 30 zeros and 1A.
  std::snprintf(buf, sizeof buf, "%032X", n);
  return buf;
}

bool recording_platform::notify(int level, std::string const& title, std::string const& message,
                                int code, std::string const& subject, std::string const&,
                                std::string const&) {
  std::lock_guard lock(mutex_);
  // The values follow the field order of notification, with subject before code, unlike the
  // parameters.
  notifications_.push_back({level, title, message, subject, code});
  return true;
}

std::vector<recording_platform::notification> recording_platform::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<bool> recording_platform::autostart_calls() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::vector<std::string> recording_platform::launched_bases() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

}  // namespace velmora::test
