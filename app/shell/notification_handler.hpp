#pragma once
// Desktop notifications through libnotify, on the main loop only. One
// notification is reused, so a newer one replaces the older; it shows
// 0.25 s after the post (a newer post within that time replaces it before it
// shows). Summary = title; body = the label line, then the message, escaped
// when the server reads markup. Without a session bus or a notification
// server each one becomes a log line. post and clear from any thread; the
// rest on the loop's thread.
#include <chrono>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/base/main_loop.hpp"

namespace velmora {

class notification_handler {
 public:
  notification_handler(main_loop& loop, std::shared_ptr<spdlog::logger> log,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(250));
  ~notification_handler();
  notification_handler(notification_handler const&) = delete;
  notification_handler& operator=(notification_handler const&) = delete;

  // The category is not shown.
  void post(std::string const& title, std::string const& message, std::string const& category,
            std::string const& label);
  // Closes the notification shown.
  void clear();

 private:
  struct state;
  std::shared_ptr<state> state_;
  main_loop& loop_;
};

}  // namespace velmora
