#pragma once
// The fixed replies of the media endpoints. Each writes the status line, the
// CORS header lines, then the rest.
#include <string_view>

namespace velmora {

class http_request;

// The names the media endpoints log in place of file and torrent names.
inline constexpr std::string_view redacted = "[redacted]";

// "Content-Length: 0" after the CORS headers: 400, 404, 415 or 500.
void send_bare(http_request& req, int code);
// 500 with a "Server:" line and no body.
void send_server_500(http_request& req);
// 415 with a "Server:" line and no body.
void send_server_415(http_request& req);
// 200 with a "Server:" line and no body.
void send_empty_200(http_request& req);
// A piece the file needs cannot be had now: 416, text/plain, no body.
void send_piece_not_available(http_request& req);
// 501 with the exception's text as a text/plain body.
void send_not_implemented(http_request& req, std::string_view text);
// 200 with a "Server:" line, the content type and the body.
void send_body(http_request& req, std::string_view content_type, std::string_view body);

}  // namespace velmora
