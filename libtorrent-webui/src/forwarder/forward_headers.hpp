#pragma once
// Which of the browser's headers go on to the outside host, and which of the
// outside answer's headers come back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_message.hpp"

namespace velmora {

using header_view_list = std::vector<std::pair<std::string_view, std::string_view>>;

// The request headers for the outside host: "Host", "Connection: close",
// then the browser's headers in order without Host, Connection,
// X-Vlweb-Token, Authorization, Proxy-Authorization, Referer (the local
// credentials, and the local page's address that may hold them),
// Content-Length and Transfer-Encoding (the body is re-framed), Expect and
// the other hop-by-hop headers. A Cookie header goes on only when it holds
// the session cookie, and then without it (the outside host must not see
// the session, and the browser's other cookies are for the web UI's own
// services).
net::header_list forwarded_request_headers(header_view_list const& browser_headers,
                                           std::string_view host, std::string_view cookie_name);

// The Cookie value without the session cookie `name`; none when it does not
// hold it. The cut runs from "name=" through the ";" after it.
std::optional<std::string> cookie_without_session(std::string_view value, std::string_view name);

// The outside answer's headers as relayed: without
// Access-Control-Allow-Origin (the local server's CORS headers stand in),
// Transfer-Encoding (the body arrives de-chunked), a Content-Length that
// came with it, and the hop-by-hop Connection and Keep-Alive.
net::header_list relayed_response_headers(net::header_list const& origin_headers);

}  // namespace velmora
