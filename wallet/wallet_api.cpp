// The wallet's front: every call reaches the plugin on the engine's network
// thread (see wallet_api.hpp).
#include "wallet/wallet_api.hpp"

#include <chrono>
#include <future>

#include <libtorrent/error_code.hpp>

#include "core/base/config.hpp"
#include "wallet/wallet_plugin.hpp"

namespace velmora {
namespace {

void throw_if_engine_gone(wallet_plugin const& p) {
  if (p.engine_gone()) throw lt::system_error(lt::errors::invalid_session_handle);
}

// How long a caller waits for the network thread to run its job.
std::chrono::milliseconds network_wait() { return current_config().stall_timeout; }

// Runs job on the network thread and waits for it, bounded; false when the
// network thread did not run it in time (or dropped it).
bool run_and_wait(std::shared_ptr<wallet_plugin> const& plugin, std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  plugin->run_on_network_thread([plugin, done, job = std::move(job)] {
    job();
    done->set_value();
  });
  if (finished.wait_for(network_wait()) != std::future_status::ready) return false;
  try {
    finished.get();
    return true;
  } catch (std::future_error const&) {
    return false;  // the job was dropped unrun
  }
}

}  // namespace

std::shared_ptr<wallet_plugin> create_wallet_plugin(boost::asio::io_context& ios,
                                                    std::string const& helper_path,
                                                    std::vector<std::string> const& extra_args,
                                                    std::string const& working_folder) {
  return std::make_shared<wallet_plugin>(ios, helper_path, extra_args, working_folder);
}

void start_wallet(std::shared_ptr<wallet_plugin> const& plugin) {
  if (!plugin) return;
  throw_if_engine_gone(*plugin);
  plugin->run_on_network_thread([plugin] { plugin->helper().start(); });
}

void stop_wallet(std::shared_ptr<wallet_plugin> const& plugin) {
  if (!plugin) return;
  throw_if_engine_gone(*plugin);
  plugin->run_on_network_thread([plugin] { plugin->helper().stop(); });
}

void set_wallet_alert_dispatcher(std::shared_ptr<wallet_plugin> const& plugin,
                                 std::function<void(kvtwallet::alert const&)> receiver) {
  if (!plugin) return;
  run_and_wait(plugin, [plugin, r = std::move(receiver)]() mutable {
    plugin->helper().alert_receiver = std::move(r);
  });
}

void set_wallet_swarm_percent(std::shared_ptr<wallet_plugin> const& plugin, int percent) {
  if (plugin) plugin->set_swarm_percent(percent);
}

std::shared_ptr<lt::plugin> wallet_session_extension(std::shared_ptr<wallet_plugin> const& plugin) {
  return plugin;
}

velmora::wallet_stats get_wallet_stats(std::shared_ptr<wallet_plugin> const& plugin,
                                       lt::torrent_handle const& h) {
  if (!plugin) return {};
  throw_if_engine_gone(*plugin);
  auto result = std::make_shared<wallet_stats>();
  if (!run_and_wait(plugin, [plugin, h, result] { *result = plugin->stats_for(h); })) return {};
  return *result;
}

}  // namespace velmora
