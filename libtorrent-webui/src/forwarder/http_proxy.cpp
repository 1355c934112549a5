/*
 * Relays one browser request to an outside host and streams the answer back on the same worker.
 * handle_http claims the path, answers preflights and checks rights and token; forward then parses
 * the target, reads the whole body and builds the outgoing request. The answer is not collected:
 * on_head and on_body write it to the browser as it arrives, so once head_written is set no error
 * status can be sent. A stop reaches a running exchange through stopped_, the server's own
 * stopping state and the cancel signal registered with watch_.
 */
#include "libtorrent-webui/src/forwarder/http_proxy.hpp"

#include <civetweb.h>

#include <vector>

#include "core/base/config.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/forwarder/forward_headers.hpp"
#include "libtorrent-webui/src/forwarder/forward_target.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"
#include "net/address_scope.hpp"
#include "net/http_client.hpp"
#include "net/ascii.hpp"

namespace velmora {

namespace {

constexpr std::size_t read_piece = 64 * 1024;

using net::istarts_with;

// The tail must close the head with its blank line, since nothing is written after it. The CORS
// headers go in between, so that a page can read refusals as well.
void write_empty_answer(velmora::http_request& req, std::string_view status_line,
                        std::string_view tail = "Content-Length: 0\r\n\r\n") {
  req.write(status_line);
  add_cors_headers(req);
  req.write(tail);
}

// The path exactly as sent: percent escapes are decoded only by the outside
// host, never here.
std::string_view undecoded_path(velmora::http_request const& req) {
  // The view points into civetweb's request data and is valid only while this request is served.
  // With neither form of the path present it is empty, which parse_forward_path refuses.
  auto const* info = ::mg_get_request_info(req.native_connection());
  char const* raw = info->local_uri_raw ? info->local_uri_raw : info->request_uri;
  return raw ? std::string_view(raw) : std::string_view();
}

velmora::header_view_list browser_headers(velmora::http_request const& req) {
  auto const* info = ::mg_get_request_info(req.native_connection());
  velmora::header_view_list out;
  for (int i = 0; i < info->num_headers && i < MG_MAX_HEADERS; ++i) {
    auto const& h = info->http_headers[i];
    if (h.name == nullptr) continue;
    out.emplace_back(h.name, h.value ? std::string_view(h.value) : std::string_view());
  }
  return out;
}

// ok also covers a request without a body; has_body tells the two apart. too_large is answered
// 413, the last two 400.
enum class body_result { ok, too_large, short_body, bad_length };

// The browser's body: Content-Length bytes, or a chunked body (which the
// server de-chunks) up to the cap. Never more than `cap` bytes are held.
body_result read_body(velmora::http_request& req, std::uint64_t cap, bool& has_body,
                      std::string& body) {
  has_body = false;
  auto const declared = req.header("Content-Length");
  bool const chunked = req.header("Transfer-Encoding").has_value();
  if (declared) {
    std::int64_t const n = req.content_length();
    // Tested before the cast: a negative length turned unsigned would be huge and pass for
    // too_large.
    if (n < 0) return body_result::bad_length;
    if (static_cast<std::uint64_t>(n) > cap) return body_result::too_large;
    has_body = true;
    body.resize(static_cast<std::size_t>(n));
    std::size_t got = 0;
    while (got < body.size()) {
      // A read may return less than asked, so the rest is worked out anew each time: a body of
      // 100000 bytes asks for 65536 first, then for 34464 if that came whole.
      std::size_t const want = std::min(read_piece, body.size() - got);
      auto const r = req.read(std::span<char>(body.data() + got, want));
      if (r <= 0) return body_result::short_body;
      got += static_cast<std::size_t>(r);
    }
    return body_result::ok;
  }
  if (!chunked) return body_result::ok;
  has_body = true;
  std::vector<char> piece(read_piece);
  while (true) {
    auto const r = req.read(piece);
    if (r == 0) return body_result::ok;
    if (r < 0) return body_result::short_body;
    // Checked before appending, so body itself stays within the cap: with a cap of 100000, 65536
    // bytes held and 40000 more arriving end the read.
    if (body.size() + static_cast<std::size_t>(r) > cap) return body_result::too_large;
    body.append(piece.data(), static_cast<std::size_t>(r));
  }
}

}  // namespace

http_proxy::http_proxy(velmora::auth_interface const* auth, velmora::http_proxy_options opts)
    : auth_(auth), opts_(std::move(opts)) {}

http_proxy::~http_proxy() { watch_.cancel_all(); }

void http_proxy::stop() {
  // Set before the cancel, so that a request which registers with the watch after cancel_all still
  // finds the stop through its predicate.
  stopped_ = true;
  watch_.cancel_all();
}

velmora::http_proxy_stats http_proxy::stats() const {
  // Filled by position, so the order must match the fields of http_proxy_stats. The loads are
  // separate: under traffic the numbers need not belong to one moment.
  return {active_.load(), forwarded_.load(), completed_.load(), refused_.load(), cancelled_.load()};
}

bool http_proxy::handle_http(velmora::http_request& req) {
  std::string_view const path = req.raw_path();
  // A prefix test only; parse_forward_path judges the selector later. "/HTTPS_PROXY/host/x" is
  // therefore claimed here and, once past the checks, answered 400.
  if (!istarts_with(path, "/http_proxy") && !istarts_with(path, "/https_proxy")) return false;
  if (is_preflight_request(req)) {
    send_preflight_response(req, {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"});
    return true;
  }
  // Without an auth_ nobody is let in: perms stays null and the request is refused.
  velmora::permissions_interface const* perms =
      auth_ != nullptr ? authenticate_request(req, auth_) : nullptr;
  if (perms == nullptr || !perms->allow_file_data()) {
    ++refused_;
    // The body is not read: the connection ends with the answer.
    write_empty_answer(req, "HTTP/1.1 403 Forbidden\r\n",
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return true;
  }
  if (!check_token(req, auth_)) {
    ++refused_;
    write_empty_answer(req, "HTTP/1.1 400 Invalid Request (invalid token)\r\n",
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return true;
  }
  ++active_;
  // The destructor lowers active_ on every way out of forward, an exception included.
  struct leave {
    std::atomic<std::int64_t>& n;
    ~leave() { --n; }
  } const counted{active_};
  forward(req);
  return true;
}

void http_proxy::forward(velmora::http_request& req) {
  auto bad_request = [&] {
    ++refused_;
    write_empty_answer(req, "HTTP/1.1 400 Bad Request\r\n");
  };
  auto bad_gateway = [&] {
    ++refused_;
    write_empty_answer(req, "HTTP/1.1 502 Bad Gateway\r\n");
  };

  // Path and query are judged before the body is read, so a malformed request costs no body
  // memory.
  auto const target = velmora::parse_forward_path(undecoded_path(req), opts_.analytics_host);
  if (!target) return bad_request();
  bool bad_query = false;
  auto const query = velmora::forwarded_query(req.query(), bad_query);
  if (bad_query) return bad_request();

  std::string body;
  bool has_body = false;
  switch (read_body(req, opts_.max_request_body, has_body, body)) {
    case body_result::ok: break;
    case body_result::too_large:
      ++refused_;
      return write_empty_answer(req, "HTTP/1.1 413 Payload Too Large\r\n",
                                "Content-Length: 0\r\nConnection: close\r\n\r\n");
    case body_result::short_body:
    case body_result::bad_length: return bad_request();
  }
  // Reading the body can take long; a stop that came meanwhile is noticed here, before any outside
  // connection is begun.
  if (stopped_ || req.is_stopping()) return bad_gateway();

  velmora::net::request out;
  out.method = std::string(req.method());
  out.where.scheme = target->tls ? "https" : "http";
  out.where.host = target->host;
  out.where.port = target->tls ? opts_.https_port : opts_.http_port;
  out.where.target = "/" + target->rest;
  if (query) out.where.target += "?" + *query;
  std::string const cookie_name = auth_ != nullptr ? auth_->cookie_name() : std::string();
  out.headers = velmora::forwarded_request_headers(browser_headers(req), target->host, cookie_name);
  // The browser's own Content-Length was dropped, so this is the only one, and it also frames a
  // body that came chunked. It depends on has_body, not on the size, so a declared empty body
  // still sends "Content-Length: 0". The size must be taken before body is moved away.
  if (has_body) out.headers.push_back({"Content-Length", std::to_string(body.size())});
  out.body = std::move(body);

  auto signal = std::make_shared<velmora::net::cancel_signal>();
  velmora::net::fetch_options fo;
  fo.follow_redirects = false;  // the browser follows them itself
  // Relayed as it arrives, never held whole: no cap of its own.
  fo.max_body_size = velmora::net::unlimited_body;
  fo.max_header_size = 64 * 1024;
  fo.connect_timeout = opts_.connect_timeout;
  // A stall_timeout of zero or less in the options means the configured one.
  fo.io_timeout = opts_.stall_timeout.count() > 0 ? opts_.stall_timeout
                                                  : velmora::current_config().stall_timeout;
  fo.tls = opts_.tls;
  fo.name_resolver = opts_.resolver;
  fo.cancel = signal;
  // Unless forwarding to local addresses is configured, only public addresses may be contacted; a
  // refusal comes back as address_refused and is answered 403 below.
  if (!velmora::current_config().forward_to_local)
    fo.allow_address = velmora::net::is_public_address;

  bool head_written = false;
  bool client_gone = false;
  fo.on_head = [&](velmora::net::response_head const& head) {
    if (req.is_stopping()) return false;
    // Set before the first write: even if that write fails, part of a head may be out, and a
    // second answer must not follow it. A stop seen just above leaves it false, so the browser
    // still gets a 502.
    head_written = true;
    ++forwarded_;
    // The version is one number holding both digits: 11 gives "HTTP/1.1".
    std::string status = fmt::format("HTTP/{}.{} {} {}\r\n", head.version / 10, head.version % 10,
                                     head.status, head.reason);
    // The assignment yields true and its negation false, which ends the fetch and records that the
    // browser was the cause.
    if (!req.write(status)) return !(client_gone = true);
    add_cors_headers(req);
    std::string lines;
    for (auto const& h : velmora::relayed_response_headers(head.headers))
      lines += h.name + ": " + h.value + "\r\n";
    // The body is relayed as it arrives and ends when the connection does.
    lines += "Connection: close\r\n\r\n";
    if (!req.write(lines)) return !(client_gone = true);
    return true;
  };
  fo.on_body = [&](std::string_view data) {
    if (req.is_stopping()) return false;
    // A browser that went away takes nothing more; reading on would only
    // hold the worker.
    if (!req.write(data)) return !(client_gone = true);
    return true;
  };

  request_services const* services = req.services();
  // Starts as a failure, so an exchange whose completion handler never ran is not taken for a
  // success.
  std::error_code ec = velmora::net::errc::internal_error;
  // The request runs on this worker, on a loop of its own that outlives the
  // watch: a cancel from the watch's thread may still hold a hook that
  // refers to it.
  boost::asio::io_context io{1};
  {
    auto const ticket = watch_.watch(
        [this, services] {
          // Two separate stops: this handler's own, and the whole server's where services exist.
          return stopped_.load() || (services != nullptr && services->is_stopping());
        },
        signal);
    // This only starts the exchange; its hooks and the completion handler run inside io.run()
    // below, while the locals they capture by reference are still alive.
    velmora::net::async_fetch(io, std::move(out), std::move(fo),
                              [&ec](std::error_code e, velmora::net::response const&) { ec = e; });
    // Every phase of the exchange has a time-out, so this returns.
    for (;;) {
      // An exception out of a handler leaves the loop usable, so run is entered again to finish
      // the remaining work. Leaving early would skip the completion handler that sets ec.
      try {
        io.run();
        break;
      } catch (...) {
      }
    }
  }
  if (!head_written) {
    if (ec == velmora::net::errc::address_refused) {
      ++refused_;
      return write_empty_answer(req, "HTTP/1.1 403 Forbidden\r\n");
    }
    // An exchange aborted before its head counts twice, as cancelled here and as refused in
    // bad_gateway.
    if (ec == velmora::net::errc::aborted) ++cancelled_;
    return bad_gateway();
  }
  // The head is out, so a failure from here on shows only in the counters and in the closed
  // connection. An abort caused by the browser leaving is not counted as cancelled.
  if (!ec) {
    ++completed_;
  } else if (ec == velmora::net::errc::aborted && !client_gone) {
    ++cancelled_;
  }
}

}  // namespace velmora
