#pragma once
// Starting the update-feed check. Until the update service is built this
// logs that no feed is configured and reports nothing.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include "core/platform/platform_api.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "telemetry/update/update_interface.hpp"

namespace velmora {

void start_check_for_update(boost::asio::io_context& ios, std::shared_ptr<spdlog::logger> log,
                            update_interface* core, update_platform_api* update_platform,
                            platform_api* platform, velmora::save_settings_interface& settings);

// The wallet-helper update address of the latest feed ("" at first).
std::string wallet_helper_update_url();
void set_wallet_helper_update_url(std::string url);

}  // namespace velmora
