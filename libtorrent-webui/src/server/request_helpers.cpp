/*
 * Reads raw query values and writes the reply heads that HTTP handlers share. Replies go out in
 * pieces: a status line, then the CORS lines from add_cors_headers, then whatever closes the head.
 * begin_reply leaves the head open for its caller, while the preflight and 403 senders end it
 * themselves.
 */
#include "libtorrent-webui/src/server/request_helpers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "libtorrent-webui/src/server/cors_origins.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"

namespace velmora {

std::string_view find_query_param(std::string_view query, std::string_view name) {
  std::string key(name);
  key += '=';
  std::size_t start;
  if (query.starts_with(key)) {
    start = key.size();
  } else {
    // Searching with the "&" keeps "id" from matching inside "uid=7". For "a=1&b=2" and "b", at is
    // 3 and start is 3 + 1 + 2 = 6, which gives "2".
    auto const at = query.find('&' + key);
    if (at == std::string_view::npos) return {};
    start = at + 1 + key.size();
  }
  auto const end = query.find('&', start);
  return query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool is_preflight_request(velmora::http_request const& req) { return req.method() == "OPTIONS"; }

void send_preflight_response(velmora::http_request& req,
                             std::span<std::string_view const> methods) {
  req.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  if (!add_cors_headers(req)) {
    // Without a grant the head still needs its blank line; the browser then refuses the real
    // request for want of the allow headers.
    req.write("\r\n");
    return;
  }
  std::vector<std::string_view> all(methods.begin(), methods.end());
  all.emplace_back("OPTIONS");
  // std::unique drops only neighbouring repeats, so the sort must come first: POST, GET, GET
  // become "GET, OPTIONS, POST".
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::string joined;
  for (auto const& m : all) {
    if (!joined.empty()) joined += ", ";
    joined += m;
  }
  req.write_fmt(
      "Access-Control-Allow-Methods: {}\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-Vlweb-Token\r\n"
      "Access-Control-Max-Age: 86400\r\n\r\n",
      joined);
}

void send_preflight_response(velmora::http_request& req,
                             std::initializer_list<std::string_view> methods) {
  send_preflight_response(req, std::span<std::string_view const>(methods.begin(), methods.size()));
}

bool add_cors_headers(velmora::http_request& req) {
  // Sent before any check, so that refused replies also tell caches that the answer depends on the
  // origin.
  req.write("Vary: Origin\r\n");
  auto const origin = req.header("Origin");
  if (!origin) return false;
  bool allowed;
  if (auto const* services = req.services()) {
    allowed = services->is_allowed_origin(*origin);
  } else {
    auto const& list = velmora::default_allowed_origins();
    allowed = std::find(list.begin(), list.end(), *origin) != list.end();
  }
  if (!allowed) return false;
  // The origin is echoed only after an exact match with the list, so it
  // holds no line break.
  req.write_fmt("Access-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Credentials: true\r\n",
                *origin);
  if (req.header("Access-Control-Request-Private-Network"))
    req.write("Access-Control-Allow-Private-Network: true\r\n");
  return true;
}

bool begin_reply(velmora::http_request& req, std::string_view status) {
  req.write_fmt("HTTP/1.1 {}\r\n", status);
  return add_cors_headers(req);
}

void send_forbidden(velmora::http_request& req) {
  begin_reply(req, "403 Forbidden");
  req.write("Content-Length: 0\r\n\r\n");
}

}  // namespace velmora
