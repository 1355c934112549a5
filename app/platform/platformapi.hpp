#pragma once
// The platform services the core asks for, as the shell provides them: each
// operation forwards to a function object that the session manager installs
// at start-up (before the core's server starts), so the object itself holds
// no desktop logic. Two operations add their own: launch_web_ui builds the
// web UI's address (the local login included; it goes to on_open_url only,
// never to a log line), and list_directory answers an empty list when the
// listing fails. An operation whose function object is not set does nothing
// and answers false, "" or an empty list.
//
// Threads: the setters on the main thread before the core starts; the
// operations on the caller's thread (server workers, the engine's network
// thread, the main thread).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "core/platform/platform_api.hpp"

namespace velmora {

// UTF-8 to wide text (UTF-32 code points) and back; nothing when the input
// is not well-formed UTF-8 (overlong forms, surrogates, values over
// U+10FFFF, cut sequences). The error text says where.
struct wide_result {
  std::optional<std::wstring> text;
  std::string error;
};
wide_result utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::wstring_view wide);

class platformapi : public platform_api {
 public:
  using open_url_fn = std::function<void(std::wstring const& url)>;
  using uuid_fn = std::function<std::string()>;
  using autostart_fn = std::function<void(bool enable)>;
  using answer_fn = std::function<bool()>;
  using notify_fn = std::function<void(std::string const& title, std::string const& message,
                                       std::string const& category, std::string const& label)>;
  using action_fn = std::function<void()>;
  using pick_fn = std::function<std::string(fs_picker_descriptor)>;
  using list_directory_fn =
      std::function<std::vector<browser_record>(std::string const& path, bool folders, bool files)>;
  using list_volumes_fn = std::function<std::vector<browser_record>()>;

  void set_on_open_url(open_url_fn f) { on_open_url = std::move(f); }
  void set_on_generate_uuid(uuid_fn f) { on_generate_uuid = std::move(f); }
  void set_on_set_autostart(autostart_fn f) { on_set_autostart = std::move(f); }
  void set_on_is_default_handler(answer_fn f) { on_is_default_handler = std::move(f); }
  void set_on_make_default_handler(answer_fn f) { on_make_default_handler = std::move(f); }
  void set_on_notify(notify_fn f) { on_notify = std::move(f); }
  void set_on_clear_notifications(action_fn f) { on_clear_notifications = std::move(f); }
  void set_on_restart_for_update(action_fn f) { on_restart_for_update = std::move(f); }
  void set_on_pick_path(pick_fn f) { on_pick_path = std::move(f); }
  void set_on_list_directory(list_directory_fn f) { on_list_directory = std::move(f); }
  void set_on_list_volumes(list_volumes_fn f) { on_list_volumes = std::move(f); }

  void set_autostart(bool on) override;
  // base_url "/gui/index.html?" "v=<version>&" ["firstrun=1&"]
  // ["media=" hash "&"] "localauth=" user ":" password, handed to
  // on_open_url. A part that is not UTF-8 is left out with a warning on log.
  void launch_web_ui(std::string const& user, std::string const& password,
                     std::string const& base_url, std::string const& media,
                     std::shared_ptr<spdlog::logger> log, bool only_if_not_running,
                     bool first_run) override;
  std::string generate_uuid() override;
  // Forwards title, message, category and label; true when it did.
  bool notify(int level, std::string const& title, std::string const& message, int code,
              std::string const& subject, std::string const& category,
              std::string const& label) override;
  bool is_default_handler(std::shared_ptr<spdlog::logger> log) override;
  bool make_default_handler(std::shared_ptr<spdlog::logger> log) override;
  void restart_for_update() override;
  std::string pick_path(fs_picker_descriptor desc) override;
  // Any exception of the listing gives an empty list.
  std::vector<browser_record> list_directory(std::string const& path, bool folders,
                                             bool files) override;
  std::vector<browser_record> list_volumes() override;
  void clear_notifications();

 private:
  open_url_fn on_open_url;
  uuid_fn on_generate_uuid;
  autostart_fn on_set_autostart;
  answer_fn on_is_default_handler;
  answer_fn on_make_default_handler;
  notify_fn on_notify;
  action_fn on_clear_notifications;
  action_fn on_restart_for_update;
  pick_fn on_pick_path;
  list_directory_fn on_list_directory;
  list_volumes_fn on_list_volumes;
};

// The program-wide object the core is built with; lives until exit.
platformapi& program_platform();

// 32 uppercase hexadecimal digits of a fresh random (version 4) UUID.
std::string random_uuid_hex();

// True when a graphical session is there to show a browser.
bool has_display();

}  // namespace velmora
