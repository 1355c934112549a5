#pragma once
// Which engine errors the error logger leaves out of the log: the everyday
// ends of peer connections and the engine's own "nothing to do" answers.
// Compared by meaning (error conditions, OpenSSL library and reason), not by
// the numbers one platform happens to use.
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/error_code.hpp>

namespace velmora::errors {

// The peer spoke something other than TLS to a TLS socket.
bool is_tls_unknown_protocol(lt::error_code const& ec);

// peer_error_alert
bool ignored_peer_error(lt::error_code const& ec);

// peer_disconnected_alert: resets, aborts, refusals, time-outs, end of file,
// unreachable hosts and networks, broken pipes, TLS noise and the engine's
// own routine reasons (ourselves, removed, aborted, stopping, closing,
// duplicate id, time-outs, upload to upload).
bool ignored_disconnect(lt::error_code const& ec);

// save_resume_data_failed_alert: only "not modified since last save".
bool ignored_save_resume_failure(lt::error_code const& ec);

// An endpoint as the engine prints one: "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(boost::asio::ip::address const& address, std::uint16_t port);

template <class Endpoint>
std::string endpoint_text(Endpoint const& ep) {
  return endpoint_text(ep.address(), ep.port());
}

}  // namespace velmora::errors
