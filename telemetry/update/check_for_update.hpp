#pragma once
// The update-feed check: once per start of the core, one GET of the feed
// (a JSON object) on the engine's io_context; its "features" object goes to
// the core's update_interface::on_feed_config, on the engine's network
// thread. Nothing is retried; failures are logged on the given logger.
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/resolver.hpp"
#include "telemetry/update/update_interface.hpp"

namespace velmora {

// The core as the feed's reply reaches it. The core clears it when it stops
// (beside aborting its resolver), so a reply that comes later reaches
// nothing. Any thread.
class update_receiver {
 public:
  explicit update_receiver(update_interface* core) : core_(core) {}

  // Hands `features` to the core, holding the guard throughout; false when
  // cleared.
  bool deliver_feed_config(nlohmann::json const& features);
  // Waits for a delivery in progress; later ones reach nothing.
  void clear();

 private:
  std::mutex mutex_;  // guards core_, held around each delivery
  update_interface* core_;
};

struct feed_check_options {
  std::string url;  // "" or malformed: the check is off (one log line)
  std::chrono::milliseconds timeout{5000};
  bool loopback_only = false;
};

// Starts the check and returns at once; the check keeps itself alive until
// its reply has been handled. Main thread (or any thread).
void start_check_for_update(boost::asio::io_context& io,
                            std::shared_ptr<velmora::net::resolver> const& resolver,
                            std::shared_ptr<spdlog::logger> const& log,
                            std::shared_ptr<velmora::update_receiver> const& receiver);
// The same with the address, time-out and loopback mode given (tests).
void start_check_for_update(boost::asio::io_context& io,
                            std::shared_ptr<velmora::net::resolver> const& resolver,
                            std::shared_ptr<spdlog::logger> const& log,
                            std::shared_ptr<velmora::update_receiver> const& receiver,
                            velmora::feed_check_options const& options);

// The wallet-helper update address of the latest feed ("" at first).
std::string wallet_helper_update_url();
void set_wallet_helper_update_url(std::string url);

}  // namespace velmora
