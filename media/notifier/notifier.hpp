#pragma once
// Tells the local media server which files of finished torrents are
// complete on disk ("addNewWatchContentItem") and which go away when such a
// torrent is removed ("deleteWatchContentItemByPath"), by JSON-RPC on the
// loopback interface. Without a known media server (port 0) nothing is
// sent, but the records of finished torrents are still kept.
//
// Threads: handle_alert runs on the alert-dispatch (main) thread, the only
// one that touches the records; the calls run on the engine's io_context.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <spdlog/logger.h>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/alerts/alert_observer.hpp"

namespace velmora {

namespace fennicserver {

class notifier final : public velmora::alert_observer {
 public:
  static constexpr char const* target = "/api/v2";

  // Subscribes to torrent_finished_alert and torrent_removed_alert.
  notifier(boost::asio::io_context& io, alert_dispatcher& dispatcher,
           std::shared_ptr<spdlog::logger> logger);
  ~notifier();
  notifier(notifier const&) = delete;
  notifier& operator=(notifier const&) = delete;

  // Never throws: a failure with one alert leaves the other observers and
  // alerts of the batch alone.
  void handle_alert(lt::alert const* a) override;

  static void add_watch_item(boost::asio::io_context& io, std::string const& path, int file_index,
                             lt::sha1_hash const& info_hash,
                             std::chrono::milliseconds deadline = default_deadline());
  static void delete_watch_item(boost::asio::io_context& io, std::string const& path,
                                std::chrono::milliseconds deadline = default_deadline());
  // 127.0.0.1 and the port.
  static boost::asio::ip::tcp::endpoint media_server_endpoint(std::uint16_t port);

  // Finished torrents on record, and whether one is.
  std::size_t records() const { return finished_.size(); }
  bool has_record(lt::sha1_hash const& key) const { return finished_.count(key) != 0; }
  // How long each call may take (tests shorten it).
  void set_call_deadline(std::chrono::milliseconds d) { deadline_ = d; }

 private:
  // The paths are copied out: a copy of the torrent's file_storage would
  // still point into the torrent's own buffers, which go with the torrent.
  struct finished_torrent {
    std::vector<std::string> paths;  // full paths of the files on disk
  };
  static std::chrono::milliseconds default_deadline();

  void on_finished(lt::torrent_handle const& h);
  void on_removed(lt::sha1_hash const& key);

  std::map<lt::sha1_hash, finished_torrent> finished_;
  boost::asio::io_context& io_;
  std::shared_ptr<spdlog::logger> logger_;
  alert_dispatcher& dispatcher_;
  std::chrono::milliseconds deadline_;
};

}  // namespace fennicserver

}  // namespace velmora
