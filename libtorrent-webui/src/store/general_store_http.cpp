/*
 * Serves stored web UI resources over HTTP. handle_http passes each request through a fixed series
 * of gates (path, preflight, account, token, database, write right) and only then hands it to get,
 * put or remove. Those three rely on the gates and check no rights themselves. An upload is
 * measured against the limits by its declared length before its body is read, and the store
 * applies the total limit again when it writes. Each path through the code sends exactly one
 * reply.
 */
#include "libtorrent-webui/src/store/general_store_http.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/store/general_store.hpp"
#include "core/store/store_keys.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"
#include "libtorrent-webui/src/server/http_request.hpp"
#include "libtorrent-webui/src/server/request_helpers.hpp"
#include "libtorrent-webui/src/store/content_length.hpp"

namespace velmora {
namespace {

// Goes out with the successful replies, so that a browser asks again instead of showing an
// outdated copy of a row that has since changed.
constexpr char const* no_store_headers = "Cache-Control: no-cache, no-store, must-revalidate\r\n";

// The status line must bring its own line end, and extra must consist of whole header lines, each
// with its line end. The blank line that closes the head is added after extra, so nothing may be
// written as a header once this returns.
void send_empty(http_request& req, char const* status_line, char const* extra = "") {
  req.write(status_line);
  add_cors_headers(req);
  req.write_fmt("Content-Length: 0\r\n{}\r\n", extra);
}

void send_server_error(http_request& req) {
  send_empty(req, "HTTP/1.1 500 Internal Server Error\r\n");
}

void send_bad_request(http_request& req) { send_empty(req, "HTTP/1.1 400 Bad Request\r\n"); }

// A stored content type goes back out as a header line: only printable
// ASCII of it.
std::string header_value(std::string_view text) {
  std::string out;
  for (char const c : text) {
    auto const u = static_cast<unsigned char>(c);
    // Dropping CR and LF keeps a stored value on one header line: "text/html\r\nX: 1" goes out as
    // "text/htmlX: 1".
    if (u >= 0x20 && u <= 0x7e) out += c;
  }
  return out;
}

}  // namespace

general_store_http::general_store_http(general_store& store, std::uint64_t total_size)
    : store_(store), total_size_(total_size) {}

// False means the path is not a store key and nothing was written to the request; true means a
// reply has been sent, refusals included.
bool general_store_http::handle_http(http_request& req) {
  if (!is_web_store_key(req.raw_path())) return false;
  // Has to come before authentication, because browsers send a preflight without credentials.
  if (is_preflight_request(req)) {
    send_preflight_response(req, {"PUT", "GET", "DELETE"});
    return true;
  }
  // Without an authentication object the pointer stays null and the request is refused like a
  // failed login. The token check below can therefore count on the object being there.
  auto const* perms = store_.auth() ? authenticate_request(req, store_.auth()) : nullptr;
  if (!perms || !perms->allow_file_data()) {
    send_forbidden(req);
    return true;
  }
  if (!check_token(req, store_.auth())) {
    send_empty(req, "HTTP/1.1 400 Invalid Request (invalid token)\r\n", "Connection: close\r\n");
    return true;
  }
  if (!store_.has_database()) {
    send_server_error(req);
    return true;
  }
  auto const method = req.method();
  bool const writes = method == "PUT" || method == "POST" || method == "DELETE";
  // The right is asked for with -1 because no single engine setting is involved. This must stay
  // ahead of the dispatch, as put and remove do not ask again.
  if (writes && !perms->allow_setsetting(-1)) {
    send_forbidden(req);
    return true;
  }
  if (method == "GET") {
    get(req);
  } else if (method == "PUT" || method == "POST") {
    put(req);
  } else if (method == "DELETE") {
    remove(req);
  } else {
    send_empty(req, "HTTP/1.1 405 Method Not Allowed\r\n",
               "Allow: GET,POST,PUT,DELETE,OPTIONS\r\n");
  }
  return true;
}

void general_store_http::get(http_request& req) {
  general_store::resource row;
  // The row is used only after found; the other two outcomes reply and return from inside the
  // switch.
  switch (store_.get_resource(req.raw_path(), row)) {
    case general_store::lookup::found: break;
    case general_store::lookup::missing: send_empty(req, "HTTP/1.1 404 Not Found\r\n"); return;
    case general_store::lookup::failed: send_server_error(req); return;
  }
  std::string const type =
      row.content_type.empty() ? "application/octet-stream" : header_value(row.content_type);
  begin_reply(req, "200 OK");
  req.write_fmt("{}Content-Type: {}\r\nContent-Length: {}\r\n\r\n", no_store_headers, type,
                row.data.size());
  req.write(row.data);
}

void general_store_http::put(http_request& req) {
  auto const declared = req.header("Content-Length");
  // The length is mandatory, so a chunked upload that declares none is refused here.
  if (!declared) {
    send_bad_request(req);
    return;
  }
  auto const length = parse_body_length(*declared, max_body_size);
  if (length.status == body_length::state::invalid) {
    send_bad_request(req);
    return;
  }
  // Two of the three uses refuse a body that is still unread. Closing the connection keeps those
  // bytes from being taken for the next request.
  auto const too_large = [&] {
    send_empty(req, "HTTP/1.1 413 Payload Too Large\r\n", "Connection: close\r\n");
  };
  if (length.status == body_length::state::too_large) return too_large();
  if (length.value == 0) {
    // The data column refuses an empty value, as it always has.
    send_server_error(req);
    if (auto const& log = store_.logger())
      log->error("Failed to put resource: {}", "NOT NULL constraint failed: store.data");
    return;
  }

  // Refused before the body is read when the table has no room for it.
  auto const others = store_.web_resource_bytes(req.raw_path());
  if (!others) {
    send_server_error(req);
    return;
  }
  // The first test guards the subtraction in the second, which would wrap around if the length
  // were above the total. With a total of 16 MiB and a body of 1 MiB, the write passes while the
  // others hold at most 15 MiB.
  if (length.value > total_size_ || *others > total_size_ - length.value) return too_large();

  // The length is at most max_body_size by now, which bounds this allocation and lets the cast
  // keep the full value.
  std::vector<char> body(static_cast<std::size_t>(length.value));
  std::size_t got = 0;
  while (got < body.size()) {
    // One read may return less than asked for, so each call fills only the part of the buffer that
    // is still free.
    auto const n = req.read(std::span<char>(body.data() + got, body.size() - got));
    if (n < 0) {
      // civetweb reports a client that closed early like a failed read:
      // either way the body is short and nothing is stored.
      int const err = errno;
      if (auto const& log = store_.logger())
        log->error("Failed to read request body: {} ({})", std::generic_category().message(err),
                   err);
      break;
    }
    // An early end of input leaves got short, and the size comparison after the loop turns that
    // into a 400.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != body.size()) {
    send_bad_request(req);
    return;
  }

  // The limit is passed along because the sum checked earlier can be out of date once the body has
  // arrived.
  switch (
      store_.put_resource_within(req.raw_path(), body, req.header("Content-Type"), total_size_)) {
    case general_store::put_outcome::stored: break;
    case general_store::put_outcome::over_cap:  // another write took the room meanwhile
      return too_large();
    case general_store::put_outcome::failed: send_server_error(req); return;
  }
  begin_reply(req, "200 OK");
  req.write_fmt("{}Content-Length: 0\r\n\r\n", no_store_headers);
}

void general_store_http::remove(http_request& req) {
  // The store reports only success or failure here, so unlike get there is no 404 answer.
  if (!store_.delete_resource(req.raw_path())) {
    send_server_error(req);
    return;
  }
  begin_reply(req, "200 OK");
  req.write_fmt("{}Content-Length: 0\r\n\r\n", no_store_headers);
}

}  // namespace velmora
