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
#include <boost/system/error_code.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace velmora {

namespace kvtwallet {

// The wallet's events, told apart by dynamic type. Raised synchronously on
// the engine's network thread; an alert lives only for the receiver's call.
struct alert {
  virtual ~alert() = default;
};
// The helper process ended: its exit code, or the number of the signal that
// ended it, or -1 with the system error when its exit could not be collected.
struct alert_wallet_terminated : alert {
  std::int32_t exit_code = 0;
  boost::system::error_code error;
};
// The helper connection ended: the socket's error, or success when the
// helper broke the protocol.
struct alert_wallet_connection_lost : alert {
  boost::system::error_code error;
};
// The helper registered: its version and the port of its own web UI.
struct alert_wallet_running : alert {
  std::string version;
  std::uint16_t webui_port = 0;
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
