#include "wallet/wallet_api.hpp"

#include <libtorrent/extensions.hpp>

namespace velmora {

// Until the wallet session is built the plugin holds only what it was given;
// it launches nothing, and as an engine extension it does nothing.
class wallet_plugin : public lt::plugin {
 public:
  std::string helper_path;
  std::vector<std::string> extra_args;
  std::function<void(kvtwallet::alert const&)> receiver;
  int swarm_percent = 100;
  bool started = false;
};

std::shared_ptr<wallet_plugin> create_wallet_plugin(boost::asio::io_context&,
                                                    std::string const& helper_path,
                                                    std::vector<std::string> const& extra_args,
                                                    std::string const&) {
  auto p = std::make_shared<wallet_plugin>();
  p->helper_path = helper_path;
  p->extra_args = extra_args;
  return p;
}

void start_wallet(std::shared_ptr<wallet_plugin> const& plugin) {
  if (plugin) plugin->started = true;
}

void stop_wallet(std::shared_ptr<wallet_plugin> const& plugin) {
  if (plugin) plugin->started = false;
}

void set_wallet_alert_dispatcher(std::shared_ptr<wallet_plugin> const& plugin,
                                 std::function<void(kvtwallet::alert const&)> receiver) {
  if (plugin) plugin->receiver = std::move(receiver);
}

void set_wallet_swarm_percent(std::shared_ptr<wallet_plugin> const& plugin, int percent) {
  if (plugin) plugin->swarm_percent = percent;
}

std::shared_ptr<lt::plugin> wallet_session_extension(std::shared_ptr<wallet_plugin> const& plugin) {
  return plugin;
}

velmora::wallet_stats get_wallet_stats(std::shared_ptr<wallet_plugin> const&,
                                          lt::torrent_handle const&) {
  return {};
}

}  // namespace velmora
