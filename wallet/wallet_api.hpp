#pragma once
// The wallet plugin as the core drives it: created by the wallet launch
// thread, started, stopped, asked for per-torrent statistics. Every free
// function does nothing for an empty plugin pointer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velmora {

namespace kvtwallet {

// The wallet's events, told apart by dynamic type.
struct alert {
  virtual ~alert() = default;
};
struct alert_wallet_terminated : alert {
  std::uint32_t exit_code = 0;
};
struct alert_wallet_connection_lost : alert {};
struct alert_wallet_running : alert {
  std::string text;
  std::uint16_t port = 0;
};
struct alert_wallet_status_changed : alert {
  bool failed = false;
};

}  // namespace kvtwallet

struct wallet_stats {
  std::string helper_version;
  std::int64_t helper_uploaded = 0;
  std::int64_t helper_downloaded = 0;
  std::int64_t other_downloaded = 0;
  bool found = false;
  bool flag = false;
};

class wallet_plugin;

std::shared_ptr<wallet_plugin> create_wallet_plugin(boost::asio::io_context& ios,
                                                    std::string const& helper_path,
                                                    std::vector<std::string> const& extra_args,
                                                    std::string const& working_folder);
void start_wallet(std::shared_ptr<wallet_plugin> const& plugin);
void stop_wallet(std::shared_ptr<wallet_plugin> const& plugin);
void set_wallet_alert_dispatcher(std::shared_ptr<wallet_plugin> const& plugin,
                                 std::function<void(kvtwallet::alert const&)> receiver);
void set_wallet_swarm_percent(std::shared_ptr<wallet_plugin> const& plugin, int percent);
// The plugin as the engine extension the caller adds with
// session_handle::add_extension; empty for an empty plugin.
std::shared_ptr<lt::plugin> wallet_session_extension(std::shared_ptr<wallet_plugin> const& plugin);
velmora::wallet_stats get_wallet_stats(std::shared_ptr<wallet_plugin> const& plugin,
                                          lt::torrent_handle const& h);

}  // namespace velmora
