#pragma once
// The core as the analytics reporter sees it. Lives as long as the core;
// calls are forwarded from any thread (the core's members are thread-safe).
#include "app/session/web_session.hpp"
#include "telemetry/analytics/analytics_session.hpp"

namespace velmora {

class session_analytics final : public analytics_session {
 public:
  explicit session_analytics(web_session& core) : core_(core) {}

  boost::asio::io_context& io_context() override { return core_.get_io_context(); }
  std::shared_ptr<net::resolver> resolver() override { return core_.get_resolver(); }
  std::shared_ptr<spdlog::logger> logger(std::string const& name) override {
    return core_.get_logger(name);
  }
  std::array<std::uint8_t, 16> uid() override { return core_.get_uid(); }
  std::string client_id() override { return core_.get_client_id(); }
  int ga_sample_percent() override { return core_.get_ga_sample_percent(); }
  bool send_analytics() override { return core_.send_analytics.load(); }

 private:
  web_session& core_;
};

}  // namespace velmora
