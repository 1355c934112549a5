/*
 * Forwards the launcher's calls to the wallet plugin's free functions, so that the launcher itself
 * depends on the interface alone. The object holds no state: the plugin travels as an argument,
 * and default_wallet_seam() returns a new object per call.
 */
#include "app/stats/wallet_seam.hpp"

namespace velmora {
namespace {

class plugin_wallet_seam final : public wallet_seam {
 public:
  plugin_ptr create(boost::asio::io_context& ios, std::string const& helper_path,
                    std::vector<std::string> const& extra_args,
                    std::string const& working_folder) override {
    return create_wallet_plugin(ios, helper_path, extra_args, working_folder);
  }
  void start(plugin_ptr const& plugin) override { start_wallet(plugin); }
  void stop(plugin_ptr const& plugin) override { stop_wallet(plugin); }
  void set_alert_receiver(plugin_ptr const& plugin, alert_receiver receiver) override {
    set_wallet_alert_dispatcher(plugin, std::move(receiver));
  }
  void set_swarm_percent(plugin_ptr const& plugin, int percent) override {
    set_wallet_swarm_percent(plugin, percent);
  }
  void add_to_engine(lt::session& engine, plugin_ptr const& plugin) override {
    // A plugin that yields no extension is not added, so the session never gets a null one.
    if (auto ext = wallet_session_extension(plugin)) engine.add_extension(std::move(ext));
  }
};

}  // namespace

std::shared_ptr<wallet_seam> default_wallet_seam() {
  return std::make_shared<plugin_wallet_seam>();
}

}  // namespace velmora
