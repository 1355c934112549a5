#pragma once
// How the wallet launch reaches the wallet plugin: create it (the helper is
// started later with an argv vector: its path, then the extra arguments),
// start, stop, hook up its alerts and swarm share, and add it to the engine.
// The default goes to the wallet plugin's own functions; tests record.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <libtorrent/session.hpp>

#include "wallet/wallet_api.hpp"

namespace velmora {

class wallet_seam {
 public:
  using plugin_ptr = std::shared_ptr<wallet_plugin>;
  using alert_receiver = std::function<void(kvtwallet::alert const&)>;

  virtual ~wallet_seam() = default;

  virtual plugin_ptr create(boost::asio::io_context& ios, std::string const& helper_path,
                            std::vector<std::string> const& extra_args,
                            std::string const& working_folder) = 0;
  // Both return at once and do nothing for an empty plugin.
  virtual void start(plugin_ptr const& plugin) = 0;
  virtual void stop(plugin_ptr const& plugin) = 0;
  virtual void set_alert_receiver(plugin_ptr const& plugin, alert_receiver receiver) = 0;
  virtual void set_swarm_percent(plugin_ptr const& plugin, int percent) = 0;
  virtual void add_to_engine(lt::session& engine, plugin_ptr const& plugin) = 0;
};

// The wallet plugin's own functions.
std::shared_ptr<wallet_seam> default_wallet_seam();

}  // namespace velmora
