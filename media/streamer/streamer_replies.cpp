/*
 * Writes whole replies straight to the request, so each must be the first thing written to it.
 * Most let begin_reply put out the status and CORS lines, then add their own headers. The 416 and
 * 501 replies write their status line themselves and add the CORS lines after their other headers.
 * Each states its Content-Length, which tells the client where the reply ends.
 */
#include "media/streamer/streamer_replies.hpp"

#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"

namespace velmora {
namespace {

std::string_view reason_of(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 415: return "Unsupported Media Type";
    default: return "Internal Server Error";
  }
}

}  // namespace

void send_bare(http_request& req, int code) {
  // Number and reason fall back together: 403 goes out as "500 Internal Server Error".
  begin_reply(req, fmt::format("{} {}", code == 400 || code == 404 || code == 415 ? code : 500,
                               reason_of(code)));
  req.write("Content-Length: 0\r\n\r\n");
}

void send_server_500(http_request& req) {
  begin_reply(req, "500 Internal Server Error");
  req.write("Server: libtorrent-webui/0.1\r\nContent-Length: 0\r\n\r\n");
}

void send_server_415(http_request& req) {
  begin_reply(req, "415 Unsupported Media Type");
  req.write("Server: libtorrent-webui/0.1\r\nContent-Length: 0\r\n\r\n");
}

void send_empty_200(http_request& req) {
  begin_reply(req, "200 OK");
  req.write("Server: libtorrent-webui/0.1\r\nContent-Length: 0\r\n\r\n");
}

void send_piece_not_available(http_request& req) {
  // Ends without the blank line, since the CORS lines still belong to the header block; the write
  // after them closes it.
  req.write(
      "HTTP/1.1 416 Range Not Satisfiable\r\nServer: libtorrent-webui/0.1\r\n"
      "Content-Type: text/plain\r\nContent-Length: 0\r\n");
  add_cors_headers(req);
  req.write("\r\n");
}

void send_not_implemented(http_request& req, std::string_view text) {
  req.write_fmt(
      "HTTP/1.1 501 Not Implemented\r\nServer: libtorrent-webui/0.1\r\n"
      "Content-Type: text/plain\r\nContent-Length: {}\r\n",
      text.size());
  add_cors_headers(req);
  req.write("\r\n");
  req.write(text);
}

void send_body(http_request& req, std::string_view content_type, std::string_view body) {
  begin_reply(req, "200 OK");
  // The length counts bytes, not characters, and an empty body gives 0.
  req.write_fmt("Server: libtorrent-webui/0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                content_type, body.size());
  req.write(body);
}

}  // namespace velmora
