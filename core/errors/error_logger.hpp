#pragma once
// Writes one log line for each engine alert that reports a failure (peers,
// storage, resume data, metadata, the network), leaving out the everyday ones
// (core/errors/error_filters.hpp). Changes no state.
#include <memory>

#include <spdlog/logger.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"

namespace velmora {

class error_logger final : public alert_observer {
 public:
  // Subscribes with the dispatcher at once; the dispatcher must outlive this.
  error_logger(alert_dispatcher& dispatcher, std::shared_ptr<spdlog::logger> logger);
  ~error_logger();
  error_logger(error_logger const&) = delete;
  error_logger& operator=(error_logger const&) = delete;

  void handle_alert(lt::alert const* a) override;

 private:
  std::shared_ptr<spdlog::logger> log_;
  alert_dispatcher* dispatcher_;
};

}  // namespace velmora
