#pragma once
// What the analytics reporter uses of the core. The core (or a test's fake)
// implements it; every member may be called from any thread, under the
// reporter's mutex, so none may call the reporter back.
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "net/resolver.hpp"

namespace velmora {

class analytics_session {
 public:
  // The engine's io_context: requests, their replies and the timers run there.
  virtual boost::asio::io_context& io_context() = 0;
  virtual std::shared_ptr<net::resolver> resolver() = 0;
  virtual std::shared_ptr<spdlog::logger> logger(std::string const& name) = 0;
  // The installation's 16 uid bytes.
  virtual std::array<std::uint8_t, 16> uid() = 0;
  // The client id the web UI stored ("" until then).
  virtual std::string client_id() = 0;
  // Hundredths of a percent; above 100 means "not sampled down".
  virtual int ga_sample_percent() = 0;
  // Whether this installation sends GA events at all.
  virtual bool send_analytics() = 0;

 protected:
  ~analytics_session() = default;
};

}  // namespace velmora
