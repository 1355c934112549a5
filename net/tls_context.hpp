#pragma once
// TLS client contexts: TLS 1.2 or later, peer verification against the
// system's trusted roots. Extra trusted certificates exist for tests only.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <system_error>

namespace velmora::net {

struct tls_options {
  // Test seam: PEM certificates trusted in addition to the system store.
  // Production callers leave it empty.
  std::string extra_ca_pem;
};

// The context for `opts`, shared by every request with the same options.
// Null with `ec` set (errc::invalid_request) when the extra PEM does not load.
std::shared_ptr<boost::asio::ssl::context> client_tls_context(tls_options const& opts,
                                                              std::error_code& ec);

// Sets SNI (for names, not IP literals) and makes the handshake check that
// the certificate names `host` (DNS name or IP address).
std::error_code prepare_tls_session(void* ssl_handle, std::string const& host);

}  // namespace velmora::net
