#pragma once
// The relay client: remote access without an open port. Once a remote-access
// user name is set, the client attaches to the relay over HTTP, registers an
// account the relay does not know, waits and starts over when every relay
// address has failed, and then serves the requests the relay forwards over
// the same connection, one at a time.
//
// Threads: the constructor, start() and stop() from any thread; start() runs
// inline on the io_context's thread (the engine's network thread) and is
// posted from any other. Every completion step runs on that thread, so the
// state below needs no lock there. Held by a shared pointer.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/fwd.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/remote/remote_options.hpp"
#include "net/resolver.hpp"

namespace velmora {

class velmora_webui;

class remote_connection : public std::enable_shared_from_this<remote_connection> {
 public:
  remote_connection(boost::asio::io_context& ios, lt::session& ses,
                    std::shared_ptr<spdlog::logger> log, std::array<std::uint8_t, 16> uid,
                    int build, velmora::save_settings_interface& settings,
                    velmora::velmora_webui* webui,
                    velmora::remote_options options = velmora::remote_options::from_config());
  ~remote_connection();
  remote_connection(remote_connection const&) = delete;
  remote_connection& operator=(remote_connection const&) = delete;

  // (Re)starts the relay connection: closes the current one and attaches to
  // the kept relay address, or looks the relay up afresh.
  void start();
  // After it returns the object makes no new request and logs nothing more;
  // it is freed when its last pending operation has ended.
  void stop();

  struct link;  // one TCP connection with its read buffer (internal)

 private:
  struct endpoint {
    boost::asio::ip::tcp::endpoint address;
    std::string host;  // the name it was resolved from
  };
  enum class lookup_for { relay, registration };

  void do_start();
  void do_stop();
  // Closes the connection, cancels the lookup and the step time-out; every
  // completion still pending returns at once.
  void end_pending();
  void retry();
  void lookup(lookup_for what, std::string const& host, std::uint16_t port);
  void on_relay_resolved(std::error_code ec, std::vector<endpoint> list);
  void on_register_resolved(std::error_code ec, std::vector<endpoint> list);

  std::shared_ptr<link> open_link(endpoint const& to, std::error_code& ec);
  void connect_relay(endpoint const& to);
  void on_relay_connected(std::shared_ptr<link> const& l, std::error_code ec);
  void on_attach_reply(std::shared_ptr<link> const& l, unsigned status, std::string const& body,
                       std::optional<std::string> const& location);
  void register_account();

  void read_request(std::shared_ptr<link> const& l);

  // Step time-outs of the attach and registration exchanges: a step that
  // makes no progress for options_.step_timeout closes the connection.
  void arm_step(std::shared_ptr<link> const& l);
  // Re-arms the time-out after a piece of a reply; false once `l` is stale.
  std::function<bool()> step_progress(std::shared_ptr<link> const& l);
  void disarm_step();
  bool stale(link const& l) const;
  std::string user_name();

  boost::asio::io_context& ios_;
  lt::session& ses_;
  std::atomic<bool> aborted_{false};  // set once by stop(); every step returns at once
  std::shared_ptr<spdlog::logger> log_;
  std::array<std::uint8_t, 16> uid_;
  int build_;
  velmora::save_settings_interface& settings_;
  velmora::velmora_webui* webui_;
  velmora::remote_options options_;

  // Network thread only.
  std::uint64_t generation_ = 0;  // bumped by every start and by stop
  std::shared_ptr<link> link_;    // the one connection, to the relay or the registration
  std::vector<endpoint> endpoints_;  // relay addresses still to try; the last one first
  std::optional<velmora::net::resolver::ticket> lookup_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer step_timer_;
  std::uint64_t step_ = 0;  // names the armed step time-out
  std::string cookie_;
};

}  // namespace velmora
