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

// One torrent's wallet figures, as get_wallet_stats answers them: all empty,
// zero and false for a torrent without the wallet extension or without a
// plugin.
struct wallet_stats {
  std::string version;                    // the helper's version from its last registration
  std::uint64_t wallet_upload = 0;        // payload sent to peers the helper prioritised
  std::uint64_t wallet_download = 0;      // payload received from wallet peers
  std::uint64_t non_wallet_download = 0;  // payload received from peers without wallet support
  bool found = false;                     // the torrent has the wallet extension
  bool failed = false;                    // the helper is down or could not be launched
};

class wallet_plugin;

// The front. Every function does nothing for an empty plugin (and
// get_wallet_stats answers the empty record).
//
// Threads: any. The plugin's work runs on the engine's network thread, on
// the io_context given to create_wallet_plugin: called on that thread a job
// runs at once, inside the call; called elsewhere it is posted, and the calls
// that answer or must be in force when they return (creation,
// set_wallet_alert_dispatcher, get_wallet_stats) wait for it, bounded by the
// configured stall time-out. The plugin works from its creation on, before
// the engine has it; once the engine has shut it down, start_wallet,
// stop_wallet and get_wallet_stats throw lt::system_error with
// "invalid session handle used".

// Builds the plugin and its helper session, which launches the helper
// (argv: helper_path, the port, extra_args) in working_folder.
std::shared_ptr<wallet_plugin> create_wallet_plugin(boost::asio::io_context& ios,
                                                    std::string const& helper_path,
                                                    std::vector<std::string> const& extra_args,
                                                    std::string const& working_folder);
void start_wallet(std::shared_ptr<wallet_plugin> const& plugin);
// Called on the network thread, the helper session has stopped when it
// returns; elsewhere it returns at once.
void stop_wallet(std::shared_ptr<wallet_plugin> const& plugin);
// Replaces the receiver of the wallet's alerts; returns once the receiver
// is in place, so that after clearing it no alert reaches the old one.
void set_wallet_alert_dispatcher(std::shared_ptr<wallet_plugin> const& plugin,
                                 std::function<void(kvtwallet::alert const&)> receiver);
// The percentage of torrents that take part, decided per torrent when it
// gets the extension; a later change leaves earlier torrents as they are.
void set_wallet_swarm_percent(std::shared_ptr<wallet_plugin> const& plugin, int percent);
// The plugin as the engine extension the caller adds with
// session_handle::add_extension; empty for an empty plugin.
std::shared_ptr<lt::plugin> wallet_session_extension(std::shared_ptr<wallet_plugin> const& plugin);
// Blocks until the network thread has answered (inline there).
velmora::wallet_stats get_wallet_stats(std::shared_ptr<wallet_plugin> const& plugin,
                                       lt::torrent_handle const& h);

}  // namespace velmora
