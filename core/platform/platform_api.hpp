#pragma once
// The platform services the core asks for (notifications, the browser, the
// default handler, the file picker, folder and volume lists). The application
// shell implements it; the core holds a non-owning pointer for its whole life.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace velmora {

// One folder entry or volume: text to text ("true"/"false" for flags).
using browser_record = std::map<std::string, std::string>;

struct fs_picker_descriptor {
  int type = 0;                                                 // 0 file, 1 folder, 2 save
  std::vector<std::pair<std::string, std::string>> file_types;  // description, extension
};

class platform_api {
 public:
  virtual ~platform_api() = default;

  virtual void set_autostart(bool on) = 0;
  virtual void launch_web_ui(std::string const& user, std::string const& password,
                             std::string const& base_url, std::string const& media,
                             std::shared_ptr<spdlog::logger> log, bool only_if_not_running,
                             bool first_run) = 0;
  virtual std::string generate_uuid() = 0;
  // level: 0 failure, 1 warning, 2 information; code 0..14; subject: info-hash or "".
  virtual bool notify(int level, std::string const& title, std::string const& message, int code,
                      std::string const& subject, std::string const& category,
                      std::string const& label) = 0;
  virtual bool is_default_handler(std::shared_ptr<spdlog::logger> log) = 0;
  virtual bool make_default_handler(std::shared_ptr<spdlog::logger> log) = 0;
  virtual void restart_for_update() = 0;
  virtual std::string pick_path(fs_picker_descriptor desc) = 0;
  virtual std::vector<browser_record> list_directory(std::string const& path, bool folders,
                                                     bool files) = 0;
  virtual std::vector<browser_record> list_volumes() = 0;
};

}  // namespace velmora
