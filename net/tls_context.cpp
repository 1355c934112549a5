/*
 * Supplies cached client contexts and prepares single sessions for them. The context makes the
 * peer's certificate chain count, and the session adds which host that certificate must name.
 * prepare_tls_session() therefore has to run on each session before its handshake.
 */
#include "net/tls_context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <iterator>
#include <map>
#include <mutex>

#include "net/http_error.hpp"

namespace velmora::net {

namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> make_context(std::string const& extra_pem, std::error_code& ec) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code bec;
  ctx->set_default_verify_paths(bec);  // a missing system store leaves nothing trusted
  if (!extra_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(extra_pem), bec);
    if (bec) {
      ec = errc::invalid_request;  // the caller's PEM does not load
      return nullptr;
    }
  }
  return ctx;
}

}  // namespace

std::shared_ptr<ssl::context> client_tls_context(tls_options const& opts, std::error_code& ec) {
  ec.clear();
  // Loading the system store costs far more than a handshake: keep the
  // contexts made, keyed by the extra PEM (empty for the production one).
  constexpr std::size_t max_cached = 8;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;  // guarded by mutex
  // Held while a context is built as well, so concurrent first calls for the same PEM load it once
  // and the others wait.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(opts.extra_ca_pem); it != cache.end()) return it->second;
  auto ctx = make_context(opts.extra_ca_pem, ec);
  if (!ctx) return nullptr;
  // At eight entries all but the one without extra PEM are dropped: that one plus seven others
  // shrink to one, and the new context makes two. Dropped contexts live on while a caller holds
  // them.
  if (cache.size() >= max_cached) {
    for (auto it = cache.begin(); it != cache.end();)
      it = it->first.empty() ? std::next(it) : cache.erase(it);
  }
  cache.emplace(opts.extra_ca_pem, ctx);
  return ctx;
}

std::error_code prepare_tls_session(void* ssl_handle, std::string const& host) {
  auto* s = static_cast<SSL*>(ssl_handle);
  boost::system::error_code parse_ec;
  boost::asio::ip::make_address(host, parse_ec);
  bool const literal = !parse_ec;
  if (literal) {
    // An address is matched against the certificate's IP entries and gets no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) return errc::bad_url;
  } else {
    if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return errc::bad_url;
    // With this flag "*.example.com" still matches a host, but "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(s), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s, host.c_str()) != 1) return errc::bad_url;
  }
  return {};
}

}  // namespace velmora::net
