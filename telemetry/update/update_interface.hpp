#pragma once
// The core's side of the update check: rows of the feed and its configuration
// arrive here, on the engine's network thread.
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

namespace velmora {

class update_interface {
 public:
  virtual void on_update_row(std::string const& name, std::string const& version, bool ready) = 0;
  virtual void on_feed_config(nlohmann::json const& config) = 0;

 protected:
  ~update_interface() = default;
};

// The platform's side of keeping the wallet helper current: where its
// executable is, whether a newer one is staged, and putting that one in
// place. The core calls it from its own threads (the wallet launch thread,
// the engine's network thread); implementations keep no state of their own.
class update_platform_api {
 public:
  // A file's version text; "" where the platform has none.
  virtual std::string file_version(std::string const& path) = 0;
  // Whether a downloaded file may be run; the log gets the reason.
  virtual bool verify_download(std::string const& path, spdlog::logger& log) = 0;
  // True when a staged helper exists and is a folder.
  virtual bool helper_update_staged() = 0;
  // Stops a running helper and puts the staged one in place; false when
  // nothing was staged or the move failed (the installed helper stays).
  virtual bool install_staged_helper() = 0;
  virtual std::string helper_executable_path() = 0;

 protected:
  ~update_platform_api() = default;
};

}  // namespace velmora
