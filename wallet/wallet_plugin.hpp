#pragma once
// The wallet's engine extension: owns the helper session, decides which
// torrents take part (the swarm percent), gives each of them the wallet's
// torrent extension and keeps the map of those torrents. The torrent and
// peer extensions live in wallet_plugin.cpp.
//
// Threads: the engine calls the lt::plugin operations on its network
// thread, which also runs the helper session. Of the rest, only
// run_on_network_thread and the swarm percent may be used from other
// threads; everything else belongs to the network thread. Create the plugin
// anywhere (the session's first launch runs on the network thread); destroy
// it on the network thread or once the io_context has stopped running.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "wallet/wallet_api.hpp"
#include "wallet/wallet_session.hpp"

namespace velmora {

namespace wallet {
class wallet_torrent_base;
}

class wallet_plugin final : public lt::plugin, public std::enable_shared_from_this<wallet_plugin> {
 public:
  wallet_plugin(boost::asio::io_context& ios, std::string const& helper_path,
                std::vector<std::string> const& extra_args, std::string const& working_folder,
                wallet::session_timing timing = {});
  ~wallet_plugin() override;

  // lt::plugin, network thread.
  lt::feature_flags_t implemented_features() override;
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const& h,
                                                  lt::client_data_t) override;
  void added(lt::session_handle const& engine) override;
  void abort() override;
  std::uint64_t get_unchoke_priority(lt::peer_connection_handle const& peer) override;

  // Runs job on the network thread: inline when called there, else posted.
  void run_on_network_thread(std::function<void()> job);
  boost::asio::io_context& io_context() { return ios_; }

  // Any thread; read when a torrent gets the extension.
  void set_swarm_percent(std::int32_t percent) {
    swarm_percent_.store(percent, std::memory_order_relaxed);
  }
  std::int32_t swarm_percent() const { return swarm_percent_.load(std::memory_order_relaxed); }
  // Any thread: the engine has shut the plugin down.
  bool engine_gone() const { return engine_gone_.load(); }

  // Network thread.
  wallet::session& helper() { return session_; }
  // The engine's current unchoke slot limit (8 before the engine has us).
  std::int32_t unchoke_slots() const;
  // The torrent's figures; the empty record when it has no wallet extension.
  wallet_stats stats_for(lt::torrent_handle const& h);
  void forget(lt::torrent_handle const& h, wallet::wallet_torrent_base const* t);

 private:
  boost::asio::io_context& ios_;
  wallet::session session_;
  lt::session_handle engine_;
  bool has_engine_ = false;
  // Ordered by owner: an expired handle still finds its entry.
  std::map<lt::torrent_handle, std::weak_ptr<wallet::wallet_torrent_base>> torrents_;
  std::atomic<std::int32_t> swarm_percent_{100};
  std::atomic<bool> engine_gone_{false};
};

namespace wallet {
// What the front reads of a torrent's extension; network thread only.
class wallet_torrent_base : public lt::torrent_plugin {
 public:
  std::uint64_t wallet_upload = 0;
  std::uint64_t wallet_download = 0;
  std::uint64_t non_wallet_download = 0;
};
}  // namespace wallet

}  // namespace velmora
