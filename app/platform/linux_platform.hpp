#pragma once
// The platform services on Linux: UUIDs, the shell's browser and
// notifications (log lines until the shell hands its services over), the
// autostart entry and the default handler of ".torrent" files and magnet
// links.
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/platform/platform_api.hpp"

namespace velmora {

class browser_controller;
class notification_handler;

class linux_platform : public platform_api {
 public:
  explicit linux_platform(std::shared_ptr<spdlog::logger> log = nullptr);

  void set_autostart(bool on) override;
  void launch_web_ui(std::string const& user, std::string const& password,
                     std::string const& base_url, std::string const& media,
                     std::shared_ptr<spdlog::logger> log, bool only_if_not_running,
                     bool first_run) override;
  std::string generate_uuid() override;
  bool notify(int level, std::string const& title, std::string const& message, int code,
              std::string const& subject, std::string const& category,
              std::string const& label) override;
  bool is_default_handler(std::shared_ptr<spdlog::logger> log) override;
  bool make_default_handler(std::shared_ptr<spdlog::logger> log) override;
  void restart_for_update() override;
  std::string pick_path(fs_picker_descriptor desc) override;
  std::vector<browser_record> list_directory(std::string const& path, bool folders,
                                             bool files) override;
  std::vector<browser_record> list_volumes() override;

  // The shell's services, handed over before the core starts; they outlive
  // it. Without a browser the web UI's address is only printed.
  void set_shell_services(velmora::browser_controller* browser,
                          velmora::notification_handler* notifications);

  // What a restart for an update does (the program posts it to its loop);
  // set before the core starts. Without one the request does nothing.
  void set_restart_for_update(std::function<void()> fn) { restart_for_update_ = std::move(fn); }

  // The address the web UI was last opened at (without credentials).
  std::string last_web_ui_base() const;

 private:
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;  // guards last_base_
  std::string last_base_;
  velmora::browser_controller* browser_ = nullptr;
  velmora::notification_handler* notifications_ = nullptr;
  std::function<void()> restart_for_update_;
};

// Starts a program with an argv vector (never a shell), with a clean signal
// state, reaped by the main loop; returns its pid or -1.
int spawn_detached(std::vector<std::string> const& argv);

// True when a graphical session is there to show a browser.
bool has_display();

}  // namespace velmora
