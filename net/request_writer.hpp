#pragma once
// Checks a request before anything is sent and writes its head.
#include <string>
#include <system_error>

#include "net/http_message.hpp"

namespace velmora::net {

// errc::invalid_request when: the method is not a token; the target is empty,
// does not start with '/', or holds a space or control character (CR, LF and
// NUL included); a header name is not a token; a header value holds CR, LF,
// NUL or another control character but tab; a Transfer-Encoding header is
// given (bodies go with Content-Length only); a Content-Length header is not
// the body's size, or a body is given without one. errc::bad_scheme for a
// scheme other than http/https, errc::bad_url for an empty or malformed host.
std::error_code validate_request(request const& r);

// The bytes of the request line and headers, ending with the empty line.
std::string serialize_head(request const& r);

}  // namespace velmora::net
