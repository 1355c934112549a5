#pragma once
// The relay client as the core drives it. Until remote access is built,
// start() and stop() only log; nothing is sent.
#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <libtorrent/fwd.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings_interface.hpp"

namespace velmora {

class velmora_webui;

class remote_connection : public std::enable_shared_from_this<remote_connection> {
 public:
  remote_connection(boost::asio::io_context& ios, lt::session& ses,
                    std::shared_ptr<spdlog::logger> log, std::array<std::uint8_t, 16> uid,
                    int build, velmora::save_settings_interface& settings,
                    velmora::velmora_webui* webui);

  // Starts or restarts the relay connection; safe from any thread.
  void start();
  // Posts the closing of the connection and returns at once.
  void stop();

 private:
  boost::asio::io_context& ios_;
  std::shared_ptr<spdlog::logger> log_;
  std::array<std::uint8_t, 16> uid_;
  int build_;
  velmora::save_settings_interface& settings_;
  velmora::velmora_webui* webui_;
};

}  // namespace velmora
