#pragma once
// The wallet helper session: runs the helper as a supervised child, accepts
// its connection on 127.0.0.1, and exchanges framed bencoded messages with it.
//
// A helper that loses its connection is killed after a delay; one that is
// gone is launched again after a growing delay (relaunch_delay.hpp). Every
// event goes to `alert_receiver`, synchronously.
//
// Threads: everything, the constructor and destructor excepted, runs on the
// thread that runs the io_context (the engine's network thread). The
// constructor may run on any thread: it hands its first launch to the
// io_context and waits for it. Destroy the session on the network thread, or
// once the io_context has stopped running.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <spdlog/logger.h>

#include "wallet/bt_peer.hpp"
#include "wallet/proc_exit_handler.hpp"
#include "wallet/wallet_api.hpp"

namespace velmora::wallet {

struct session_timing {
  // A helper whose connection is gone is killed this long after.
  std::chrono::nanoseconds kill_delay = std::chrono::seconds(10);
  // The smallest relaunch delay before it is multiplied by ten.
  std::chrono::nanoseconds relaunch_floor = std::chrono::milliseconds(100);
  // The kernel closes a dying helper's socket before its exit can be
  // collected: after a read error, this long for the exit to come first.
  std::chrono::nanoseconds exit_grace = std::chrono::milliseconds(250);
  // How long the constructor waits for its launch to run.
  std::chrono::milliseconds construct_wait = std::chrono::seconds(10);
};

class session {
 public:
  using alert_handler = std::function<void(kvtwallet::alert const&)>;
  struct contribution {
    std::uint32_t peer_id = 0;
    std::int32_t bytes = 0;
  };

  // `working_dir` is made absolute and canonical; then the first launch.
  session(boost::asio::io_context& ios, std::string helper_path,
          std::vector<std::string> extra_args, std::string const& working_dir,
          session_timing timing = {}, std::shared_ptr<spdlog::logger> log = nullptr);
  // Leaves a running helper running.
  ~session();
  session(session const&) = delete;
  session& operator=(session const&) = delete;

  void launch_wallet();
  // Stops talking to and supervising the helper; the helper is not killed.
  void stop();
  void start();
  // stop, then the exit watch ends with (-1, operation_aborted).
  void cancel();
  // Frames and queues `message` (a dictionary); dropped without a connection,
  // or when its encoding exceeds 65535 bytes.
  void send(lt::entry const& message);

  // Peer table.
  std::uint32_t add_peer(std::weak_ptr<bt_peer> peer);
  std::shared_ptr<bt_peer> find_peer(lt::bdecode_node const& message);

  // Messages to the helper.
  void set_unchoke_slots(std::int32_t slots);
  void on_extended(std::uint32_t peer_id, std::string_view name, std::span<char const> body);
  void sent_unchoke(std::uint32_t peer_id);
  void sent_interested(std::uint32_t peer_id, std::int64_t remaining);
  void sent_piece(std::uint32_t peer_id, std::int32_t piece_length, std::int32_t length);
  void on_piece_pass(std::int32_t length, std::int64_t remaining,
                     std::span<contribution const> contributions);
  void peer_not_interested(std::uint32_t peer_id);
  void on_peer_disconnected(std::uint32_t peer_id);

  // What the helper registered.
  std::vector<std::string> const& extension_names() const { return extension_names_; }
  std::string const& helper_version() const { return helper_version_; }
  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }
  // The running helper's process id; -1 when none is watched.
  pid_t helper_pid() const { return helper_running_ ? pid_ : -1; }
  // The port a launch listens on while it waits for the helper; 0 otherwise.
  std::uint16_t listen_port() const;
  std::string const& working_dir() const { return working_dir_; }
  // Gathered writes started so far.
  std::uint64_t write_count() const { return write_count_; }

  alert_handler alert_receiver;

 private:
  using command = void (session::*)(lt::bdecode_node const&);
  struct command_entry {
    std::string_view method;
    command handler;
  };
  static std::array<command_entry, 5> const commands;

  // Wraps a completion handler: nothing once the session is gone, and no
  // exception escapes into the io_context.
  template <class F>
  auto guarded(F f);

  void launch();
  void start_accept();
  void on_accept(boost::system::error_code const& ec, boost::asio::ip::tcp::socket peer);
  void on_connected();
  void read_header();
  void read_payload(std::size_t length);
  void on_read_error(boost::system::error_code const& ec);
  void handle_message(lt::bdecode_node const& message);
  void start_write();
  void on_exit(std::int32_t exit_value, boost::system::error_code const& error);
  void connection_error(boost::system::error_code const& ec);
  void supervise();
  void close_connection();
  void set_failed(bool failed);
  void raise(kvtwallet::alert const& a);
  bool can_send_to(std::uint32_t peer_id) const;
  static lt::entry message(char const* method);
  lt::entry peer_message(char const* method, std::uint32_t peer_id);
  void send_supported_hooks();

  void cmd_send_extended(lt::bdecode_node const& m);
  void cmd_set_unchoke_priority(lt::bdecode_node const& m);
  void cmd_choke_all(lt::bdecode_node const& m);
  void cmd_ban_peer(lt::bdecode_node const& m);
  void cmd_register_extensions(lt::bdecode_node const& m);

  boost::asio::io_context& ios_;
  std::shared_ptr<spdlog::logger> log_;
  session_timing const timing_;
  // Every handler holds a weak reference; gone with the session.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket connection_;
  // Counts connections, so that a late completion of an earlier one is ignored.
  std::uint64_t connection_serial_ = 0;
  detail::proc_exit_handler exit_watcher_;
  pid_t pid_ = -1;
  bool helper_running_ = false;

  std::uint32_t next_peer_id_ = 0;
  std::unordered_map<std::uint32_t, std::weak_ptr<bt_peer>> peers_;
  std::vector<std::string> extension_names_;

  std::vector<std::vector<char>> queue_;
  std::vector<boost::asio::const_buffer> in_flight_;
  std::array<char, 65536> read_buffer_{};
  std::uint64_t write_count_ = 0;

  std::string const helper_path_;
  std::string working_dir_;
  std::vector<std::string> const extra_args_;
  std::int32_t unchoke_slots_ = 0;

  boost::asio::steady_timer kill_timer_;
  boost::asio::steady_timer grace_timer_;
  // A read error held back while the exit may still come first.
  std::optional<boost::system::error_code> held_read_error_;
  std::string helper_version_;
  bool relaunch_pending_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  boost::asio::steady_timer relaunch_timer_;
  std::chrono::steady_clock::time_point launch_time_{};
  std::int64_t relaunch_delay_ns_ = 0;
};

}  // namespace velmora::wallet
