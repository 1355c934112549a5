#pragma once
// The relay client: remote access without an open port. Once a remote-access
// user name is set, the client attaches to the relay over HTTP, registers an
// account the relay does not know, waits and starts over when every relay
// address has failed, and then serves the requests the relay forwards over
// the same connection, one at a time: remote users log in with the
// remote-access password (which never travels: SRP), then reach the web UI's
// API with bodies encrypted under their session's key.
//
// Threads: the constructor, start() and stop() from any thread; start() runs
// inline on the io_context's thread (the engine's network thread) and is
// posted from any other. Every completion step runs on that thread, so the
// state below needs no lock there. The web UI's actions and list run on the
// relay worker instead (relay_worker.hpp), one call at a time; their result
// comes back to the network thread, which encrypts and sends it. Held by a
// shared pointer.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <libtorrent/fwd.hpp>
#include <spdlog/logger.h>

#include "core/settings/save_settings_interface.hpp"
#include "libtorrent-webui/src/remote/relay_worker.hpp"
#include "libtorrent-webui/src/remote/remote_options.hpp"
#include "libtorrent-webui/src/remote/srp_math.hpp"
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
  // it is freed when its last pending operation has ended. Ends long
  // actions (options' end_long_actions) and waits for the relayed call that
  // runs, unless called on the network thread.
  void stop();

  struct link;  // one TCP connection with its read buffer (internal)

  using relayed_request =
      boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;
  using relayed_answer = boost::beast::http::response<boost::beast::http::string_body>;

  // One remote browser session, found by its "GUID" cookie. Created by a
  // login's second stage; logged in only by its own successful third stage.
  struct user_session {
    remote::srp::bignum A = remote::srp::new_number();
    remote::srp::bignum b = remote::srp::new_secret();
    remote::srp::bignum v = remote::srp::new_number();
    std::uint64_t seq = 0;         // keystream offset of the next answer
    remote::srp::secret_digest K;  // session key
    bool verified = false;         // the second stage made b and v since the last third stage
    bool logged_in = false;
  };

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
  void write_answer(std::shared_ptr<link> const& l, std::shared_ptr<relayed_answer> const& a);
  void handle_request(std::shared_ptr<link> const& l, relayed_request const& req);

  // The login stages (srp_stages.cpp): each fills in the answer.
  void on_srp_request_stage1(relayed_answer& a);
  void on_srp_request_stage2(std::string_view pub, relayed_request const& req, relayed_answer& a);
  void on_srp_request_stage3(std::string_view proof, relayed_request const& req, relayed_answer& a);
  // The session that the request's cookie names; answers "No GUID" or
  // "User session not found" itself when there is none.
  std::optional<std::string> guid_of(relayed_request const& req, relayed_answer& a);

  // A request of a logged-in session (session_request.cpp). Fills in the
  // answer and returns true, or hands the API call to the relay worker and
  // returns false: the answer is then written from the network thread,
  // unless the channel has been replaced or the object stopped meanwhile.
  bool on_session_request(std::shared_ptr<link> const& l, std::string const& path,
                          std::string query, relayed_request const& req,
                          std::shared_ptr<relayed_answer> const& a);
  // Encrypts a non-empty answer body under the session's key.
  void seal_answer(user_session& s, relayed_answer& a);

  void random_bytes(std::span<std::uint8_t> out);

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
  std::uint64_t generation_ = 0;     // bumped by every start and by stop
  std::shared_ptr<link> link_;       // the one connection, to the relay or the registration
  std::vector<endpoint> endpoints_;  // relay addresses still to try; the last one first
  std::optional<velmora::net::resolver::ticket> lookup_;
  boost::asio::steady_timer retry_timer_;
  boost::asio::steady_timer step_timer_;
  std::uint64_t step_ = 0;  // names the armed step time-out
  std::string cookie_;
  std::string token_;         // web-UI token of relayed sessions; fixed for the object's life
  remote::srp::bignum salt_;  // login salt; fixed for the object's life
  std::map<std::string, user_session> sessions_;  // by GUID; never expire

  std::shared_ptr<remote::relayed_calls> calls_;
  remote::relay_worker worker_;  // last: joined before the members above go
};

}  // namespace velmora
