#pragma once
// Request and reply helpers shared by every HTTP face: query values, CORS
// preflights and headers, the bare 403.
#include <initializer_list>
#include <span>
#include <string_view>

#include "libtorrent-webui/src/server/http_request.hpp"

namespace velmora {

// The value of name in a raw query, byte for byte (not percent-decoded): the
// name must start the query or follow "&", and be followed by "=" (exact
// case). The value runs to the next "&". An absent name gives a view with a
// null data pointer; a present empty value gives an empty view into query.
std::string_view find_query_param(std::string_view query, std::string_view name);

// True when the method is exactly "OPTIONS".
bool is_preflight_request(velmora::http_request const& req);

// Writes the whole preflight reply. An allowed origin is granted "OPTIONS"
// plus methods, deduplicated and sorted; any other origin gets no grant.
void send_preflight_response(velmora::http_request& req, std::span<std::string_view const> methods);
void send_preflight_response(velmora::http_request& req,
                             std::initializer_list<std::string_view> methods);

// Writes "Vary: Origin" and, for an allowed origin, the header lines that
// grant it access with credentials (and private-network access when asked).
// Returns whether the origin is allowed.
bool add_cors_headers(velmora::http_request& req);

// Begins a reply: the status line ("HTTP/1.1 " + status, e.g. "404 Not
// Found") and the CORS headers. The caller writes the rest of the head.
// Returns what add_cors_headers returned.
bool begin_reply(velmora::http_request& req, std::string_view status);

// "HTTP/1.1 403 Forbidden" with the CORS headers and no body.
void send_forbidden(velmora::http_request& req);

}  // namespace velmora
