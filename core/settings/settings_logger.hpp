#pragma once
// Sends the settings store's periodic-save lines to the "settings" log.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/settings/periodic_operation.hpp"

namespace velmora {

class settings_logger : public velmora::periodic_operation::logger {
 public:
  explicit settings_logger(std::shared_ptr<spdlog::logger> log);
  // At debug level; nothing when there is no logger.
  void log(std::string const& text) override;

 private:
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace velmora
