#include "libtorrent-webui/src/server/http_request.hpp"

#include <civetweb.h>

#include <algorithm>
#include <utility>

#include "libtorrent-webui/src/server/client_address.hpp"
#include "net/ascii.hpp"
#include "libtorrent-webui/src/server/connection_abort.hpp"
#include "core/base/uri_decode.hpp"
#include "libtorrent-webui/src/server/request_services.hpp"

namespace velmora {
namespace {

using net::iequals;

std::string_view or_empty(char const* s) { return s ? std::string_view(s) : std::string_view(); }

// Whether a header line of head (the status line, then lines ending in
// "\r\n") is a "Connection" header.
bool names_connection(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (net::istarts_with(head.substr(at + 2), "connection:")) return true;
  }
  return false;
}

}  // namespace

http_request::http_request(mg_connection* conn, request_services* services)
    : conn_(conn), info_(::mg_get_request_info(conn)), services_(services) {
  // The server runs with civetweb's URL decoding off, so the path arrives as
  // sent and is decoded here without removing dot segments.
  char const* raw = info_->local_uri_raw ? info_->local_uri_raw : info_->request_uri;
  path_ = percent_decode_path(or_empty(raw));
  set_client_address(info_->remote_addr);
}

http_request::~http_request() {
  body_ticket_.release();
  if (abort_) abort_->release();
}

std::string_view http_request::method() const { return or_empty(info_->request_method); }

std::string_view http_request::http_version() const { return or_empty(info_->http_version); }

std::optional<std::string_view> http_request::query() const {
  if (!info_->query_string) return std::nullopt;
  return std::string_view(info_->query_string);
}

std::optional<std::string_view> http_request::header(std::string_view name) const {
  for (int i = 0; i < info_->num_headers && i < MG_MAX_HEADERS; ++i) {
    auto const& h = info_->http_headers[i];
    if (h.name && iequals(h.name, name)) return or_empty(h.value);
  }
  return std::nullopt;
}

std::int64_t http_request::content_length() const { return info_->content_length; }

std::uint16_t http_request::client_port() const {
  return static_cast<std::uint16_t>(info_->remote_port);
}

std::uint16_t http_request::server_port() const {
  return static_cast<std::uint16_t>(info_->server_port);
}

void http_request::set_client_address(std::string text) {
  client_address_ = std::move(text);
  client_ipv4_ = parse_client_ipv4(client_address_);
}

bool http_request::write(std::string_view data) {
  if (data.empty()) return true;
  wrote_ = true;
  if (in_head_ && head_.empty() && !data.starts_with("HTTP/")) in_head_ = false;
  if (!in_head_) return write_raw(data);
  // The head is held until its blank line, so that a reply which does not
  // say "Connection: close" gets it: the server closes every connection
  // after one reply, and a client would otherwise send its next request on
  // a dead connection.
  std::size_t const scan_from = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(data);
  auto const end = head_.find("\r\n\r\n", scan_from);
  if (end == std::string::npos) {
    if (head_.size() <= max_held_head) return true;
    in_head_ = false;  // not a head of ours: pass it on unchanged
    return write_raw(std::exchange(head_, {}));
  }
  in_head_ = false;
  std::string out = std::exchange(head_, {});
  if (!names_connection(std::string_view(out).substr(0, end + 2)))
    out.insert(end + 2, "Connection: close\r\n");
  return write_raw(out);
}

bool http_request::finish_head() {
  if (!in_head_ || head_.empty()) return true;
  in_head_ = false;
  return write_raw(std::exchange(head_, {}));
}

bool http_request::write_raw(std::string_view data) {
  // civetweb reports the count as an int: hand it bounded pieces.
  constexpr std::size_t piece = 1 << 20;
  while (!data.empty()) {
    std::size_t const len = std::min(data.size(), piece);
    int const n = ::mg_write(conn_, data.data(), len);
    if (n <= 0 || static_cast<std::size_t>(n) != len) return false;
    data.remove_prefix(len);
  }
  return true;
}

std::ptrdiff_t http_request::read(std::span<char> buffer) {
  if (buffer.empty() || body_ended_) return 0;
  if (!body_ticket_ && services_) body_ticket_ = services_->bodies().watch(abort_handle());
  int const n = ::mg_read(conn_, buffer.data(), buffer.size());
  if (n > 0) {
    body_received_ += n;
    body_ticket_.add(n);
    if (content_length() > 0 && body_received_ >= content_length()) body_ended_ = true;
  } else if (n == 0) {
    body_ended_ = true;
  }
  if (body_ended_) body_ticket_.release();
  return n;
}

bool http_request::body_pending() const {
  if (body_ended_) return false;
  if (content_length() > 0) return body_received_ < content_length();
  auto const coding = header("Transfer-Encoding");
  return coding && !iequals(*coding, "identity");
}

std::shared_ptr<connection_abort_handle> http_request::abort_handle() {
  if (!abort_) {
    // The real peer, whatever address a check was told to see.
    abort_ = std::make_shared<connection_abort_handle>(std::string(info_->remote_addr),
                                                       client_port(), server_port());
  }
  return abort_;
}

bool http_request::abort() { return abort_handle()->abort(); }

bool http_request::is_stopping() const { return services_ && services_->is_stopping(); }

}  // namespace velmora
