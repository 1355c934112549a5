#pragma once
// Error codes of the outbound HTTP client. Failures of the client's own rules
// (time-outs, caps, redirects, schemes, TLS verification) get codes of the
// category "velmora.net"; plain socket errors keep the system category, so
// `ec == std::errc::connection_refused` works for callers.
#include <boost/system/error_code.hpp>
#include <system_error>

namespace velmora::net {

enum class errc {
  timed_out = 1,       // resolve, connect, TLS handshake, write or read took too long
  aborted,             // cancelled by the caller (or a callback asked to stop)
  too_large,           // response body over the configured cap
  header_too_large,    // response head over the configured cap
  too_many_redirects,  // more redirects than the configured limit
  bad_scheme,          // URL or redirect target is not http or https
  bad_url,             // URL or Location that does not parse
  redirect_without_location,
  invalid_request,       // CR/LF/NUL in target or header, bad method, body framing
  name_not_resolved,     // host name lookup failed or gave no address
  tls_verify_failed,     // certificate chain not trusted (or otherwise invalid)
  tls_host_mismatch,     // certificate does not name the host
  tls_handshake_failed,  // any other TLS failure
  bad_response,          // response that does not parse, or connection closed early
  decode_failed,         // compressed body that does not decode
  callback_failed,       // a caller's callback threw
  internal_error,        // an exception inside the client itself
  address_refused,       // every address of the host is one the request may not reach
};

std::error_category const& net_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), net_category()};
}

// Converts a Boost error code of Asio, Beast or OpenSSL into the code the
// client reports: system and generic errors stay system errors, known Beast
// and Asio conditions map onto `errc`, anything else keeps its category.
std::error_code to_std_error(boost::system::error_code const& ec);

}  // namespace velmora::net

template <>
struct std::is_error_code_enum<velmora::net::errc> : std::true_type {};
