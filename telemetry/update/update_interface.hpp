#pragma once
// The core's side of the update check: rows of the feed and its configuration
// arrive here, on the engine's network thread.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

class update_interface {
 public:
  virtual void on_update_row(std::string const& name, std::string const& version, bool ready) = 0;
  virtual void on_feed_config(nlohmann::json const& config) = 0;

 protected:
  ~update_interface() = default;
};

// The update check's platform services (helper staging and its path).
class update_platform_api {
 public:
  virtual ~update_platform_api() = default;
  virtual bool helper_update_staged() = 0;
  virtual void install_staged_helper() = 0;
  virtual std::string helper_executable_path() = 0;
};

}  // namespace velmora
