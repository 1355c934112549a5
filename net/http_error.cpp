/*
 * Gives the client's own error values their category and texts, and translates Boost error codes
 * into std ones. The translation keeps system and generic numbers, folds known network and HTTP
 * conditions into the client's values, and passes the rest through under their own category. Its
 * tests depend on order, because some conditions share a category with a broader rule further
 * down.
 */
#include "net/http_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace velmora::net {
namespace {

class category_impl final : public std::error_category {
 public:
  char const* name() const noexcept override { return "velmora.net"; }

  // There is no default case, so a value outside the enum leaves the switch: 99 gives "unknown
  // error 99".
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::timed_out: return "timed out";
      case errc::aborted: return "request aborted";
      case errc::too_large: return "response body too large";
      case errc::header_too_large: return "response header too large";
      case errc::too_many_redirects: return "too many redirects";
      case errc::bad_scheme: return "unsupported URL scheme";
      case errc::bad_url: return "malformed URL";
      case errc::redirect_without_location: return "redirect without Location";
      case errc::invalid_request: return "invalid request";
      case errc::name_not_resolved: return "host name not resolved";
      case errc::tls_verify_failed: return "TLS certificate verification failed";
      case errc::tls_host_mismatch: return "TLS certificate does not match host name";
      case errc::tls_handshake_failed: return "TLS handshake failed";
      case errc::bad_response: return "malformed or incomplete response";
      case errc::decode_failed: return "response body does not decode";
      case errc::callback_failed: return "callback failed";
      case errc::internal_error: return "internal error";
      case errc::address_refused: return "address not allowed";
    }
    return "unknown error " + std::to_string(value);
  }
};

}  // namespace

// std::error_category compares by address, so every code must refer to this one instance.
std::error_category const& net_category() noexcept {
  static category_impl const instance;
  return instance;
}

std::error_code to_std_error(boost::system::error_code const& ec) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  if (!ec) return {};
  auto const& cat = ec.category();
  // The number stays and just the category object changes from Boost's to the standard library's.
  if (cat == boost::system::system_category()) return {ec.value(), std::system_category()};
  if (cat == boost::system::generic_category()) return {ec.value(), std::generic_category()};
  if (ec == boost::beast::error::timeout) return errc::timed_out;
  if (ec == asio::error::operation_aborted) return errc::aborted;
  // Lookup failures from both categories become one code, so a caller cannot tell an unknown host
  // from a temporary resolver failure.
  if (cat == asio::error::get_netdb_category() || cat == asio::error::get_addrinfo_category())
    return errc::name_not_resolved;
  // The two limits belong to the same category as the catch-all below and must be tested before
  // it, or they would come out as bad_response.
  if (ec == http::error::body_limit) return errc::too_large;
  if (ec == http::error::header_limit) return errc::header_too_large;
  if (cat == http::make_error_code(http::error::end_of_stream).category() ||
      ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return errc::bad_response;
  return {ec.value(), static_cast<std::error_category const&>(cat)};
}

}  // namespace velmora::net
