/*
 * Decides which error codes are too ordinary to log, and formats endpoints for the log lines. Each
 * filter looks at a code's category together with its value, since the same number means different
 * things in different categories. The filters keep no state and answer from the code alone.
 */
#include "core/errors/error_filters.hpp"

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmora::errors {

namespace {

namespace errc = boost::system::errc;

// Categories defined in header-only code may exist once per shared object, so
// equal names count as the same category.
bool same_category(boost::system::error_category const& a, boost::system::error_category const& b) {
  return a == b || std::strcmp(a.name(), b.name()) == 0;
}

bool is_system_or_generic(lt::error_code const& ec) {
  // On POSIX systems both categories carry errno values, so the same failure may arrive under
  // either.
  return same_category(ec.category(), boost::system::system_category()) ||
         same_category(ec.category(), boost::system::generic_category());
}

bool is_engine_error(lt::error_code const& ec, lt::errors::error_code_enum e) {
  return same_category(ec.category(), lt::libtorrent_category()) && ec.value() == e;
}

}  // namespace

bool is_tls_unknown_protocol(lt::error_code const& ec) {
  if (!same_category(ec.category(), boost::asio::error::get_ssl_category())) return false;
  // Through unsigned int first: a negative value would otherwise be sign-extended where unsigned
  // long has 64 bits, setting bits that are not part of the OpenSSL code.
  auto const code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNKNOWN_PROTOCOL;
}

bool ignored_peer_error(lt::error_code const& ec) { return is_tls_unknown_protocol(ec); }

bool ignored_disconnect(lt::error_code const& ec) {
  // A code that holds no error is not filtered, so such a disconnect is still logged.
  if (!ec) return false;
  // Comparing with an errc value asks the code's category for an equivalent condition, so
  // platform-specific numbers match too.
  if (ec == errc::connection_reset || ec == errc::connection_aborted ||
      ec == errc::connection_refused || ec == errc::timed_out)
    return true;
  // Asio reports end of file in a category of its own, which none of the errc conditions cover.
  if (same_category(ec.category(), boost::asio::error::get_misc_category()) &&
      ec.value() == boost::asio::error::eof)
    return true;
  if (is_system_or_generic(ec) && (ec.value() == static_cast<int>(errc::host_unreachable) ||
                                   ec.value() == static_cast<int>(errc::network_unreachable) ||
                                   ec.value() == static_cast<int>(errc::broken_pipe)))
    return true;
  if (is_tls_unknown_protocol(ec)) return true;
  // These belong to libtorrent's category; its timed_out is a different code from the
  // errc::timed_out tested above.
  for (auto e : {lt::errors::self_connection, lt::errors::torrent_removed,
                 lt::errors::torrent_aborted, lt::errors::stopping_torrent,
                 lt::errors::session_closing, lt::errors::duplicate_peer_id, lt::errors::timed_out,
                 lt::errors::timed_out_no_handshake, lt::errors::upload_upload_connection})
    if (is_engine_error(ec, e)) return true;
  return false;
}

bool ignored_save_resume_failure(lt::error_code const& ec) {
  return is_engine_error(ec, lt::errors::resume_data_not_modified);
}

std::string endpoint_text(boost::asio::ip::address const& address, std::uint16_t port) {
  std::string out;
  // An IPv6 address has colons of its own; the brackets mark where it ends and the port begins.
  if (address.is_v6()) {
    out = "[" + address.to_string() + "]";
  } else {
    out = address.to_string();
  }
  out += ":";
  out += std::to_string(port);
  return out;
}

}  // namespace velmora::errors
