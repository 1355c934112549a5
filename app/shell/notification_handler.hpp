#pragma once
// Desktop notifications through libnotify. libnotify's calls are blocking
// D-Bus round trips, so they run on a GLib loop of the handler's own thread,
// never on the main loop, which stays free for the core's jobs. One
// notification is reused, so a newer one replaces the older; it shows
// 0.25 s after the post (a newer post within that time replaces it before it
// shows). Summary = title; body = the label line, then the message, escaped
// when the server reads markup. Without a session bus or a notification
// server each one becomes a log line. post and clear from any thread.
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/logger.h>

namespace velmora {

class glib_main_loop;

class notification_handler {
 public:
  explicit notification_handler(std::shared_ptr<spdlog::logger> log,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(250));
  // Ends the handler's thread; what was not shown yet is dropped.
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
  glib_main_loop* loop_ = nullptr;  // lives on thread_ until finish_
  std::latch finish_{1};            // the destructor lets thread_ end
  state* state_ = nullptr;          // used on thread_ only
  std::thread thread_;
};

}  // namespace velmora
