#include "telemetry/update/check_for_update.hpp"

#include <mutex>

namespace velmora {

namespace {
std::mutex g_url_mutex;  // guards g_helper_url
std::string g_helper_url;
}  // namespace

void start_check_for_update(boost::asio::io_context&, std::shared_ptr<spdlog::logger> log,
                            update_interface*, update_platform_api*, platform_api*,
                            velmora::save_settings_interface&) {
  if (log) log->info("update check: no feed configured");
}

std::string wallet_helper_update_url() {
  std::lock_guard lock(g_url_mutex);
  return g_helper_url;
}

void set_wallet_helper_update_url(std::string url) {
  std::lock_guard lock(g_url_mutex);
  g_helper_url = std::move(url);
}

}  // namespace velmora
