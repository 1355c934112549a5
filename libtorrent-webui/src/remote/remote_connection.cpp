#include "libtorrent-webui/src/remote/remote_connection.hpp"

namespace velmora {

remote_connection::remote_connection(boost::asio::io_context& ios, lt::session&,
                                     std::shared_ptr<spdlog::logger> log,
                                     std::array<std::uint8_t, 16> uid, int build,
                                     velmora::save_settings_interface& settings,
                                     velmora::velmora_webui* webui)
    : ios_(ios), log_(std::move(log)), uid_(uid), build_(build), settings_(settings),
      webui_(webui) {}

void remote_connection::start() {
  if (log_) log_->info("relay: remote access is not configured");
}

void remote_connection::stop() {}

}  // namespace velmora
