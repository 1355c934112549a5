#pragma once
// One request of the embedded server, as the handlers see it: the method, the
// percent-decoded path with its dot segments, the query exactly as sent, the
// headers, the client's address, the body, and the reply. Lives for one
// civetweb callback on that callback's worker thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "libtorrent-webui/src/server/body_watch.hpp"

struct mg_connection;
struct mg_request_info;

namespace velmora {

class connection_abort_handle;
class request_services;

class http_request {
 public:
  // services: what the requests of the server share (null in tests that
  // make requests without a server).
  http_request(mg_connection* conn, request_services* services);
  ~http_request();
  http_request(http_request const&) = delete;
  http_request& operator=(http_request const&) = delete;

  std::string_view method() const;
  std::string_view http_version() const;
  // Percent-decoded; "." and ".." segments are kept. May hold a zero byte
  // only when the server lets such a request through (it does not).
  std::string_view raw_path() const { return path_; }
  // The part after "?", not decoded; none when the target has no "?".
  std::optional<std::string_view> query() const;
  // The first header of that name (without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The declared body length; -1 when the request gave none.
  std::int64_t content_length() const;

  // The client's address as civetweb reports it, and parsed (IPv4 in host
  // order, or nothing for other addresses).
  std::string_view client_address() const { return client_address_; }
  std::optional<std::uint32_t> client_ipv4() const { return client_ipv4_; }
  std::uint16_t client_port() const;
  std::uint16_t server_port() const;
  // Replaces the client address the checks see (tests; a trusted front).
  void set_client_address(std::string text);

  // Writes bytes of the reply; false when the connection failed. Every byte
  // of a reply goes through here so that the server knows whether a reply
  // has begun. The head is held until its blank line: one that does not
  // name "Connection" gets "Connection: close" as its last line, since the
  // server keeps no connection open after a reply.
  bool write(std::string_view data);
  template <typename... Args>
  bool write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    return write(fmt::format(format, std::forward<Args>(args)...));
  }
  bool wrote_anything() const { return wrote_; }

  // Reads request body bytes: the count, 0 at the end of the body, negative
  // on error. Only after the caller has been authenticated: a body is read
  // for those who may send one. A body that arrives too slowly has its
  // connection cut by the server (see body_watch.hpp); the read then fails.
  std::ptrdiff_t read(std::span<char> buffer);
  // True while the request declared a body that has not been read to its
  // end. The server closes such a connection after the reply instead of
  // reading the rest.
  bool body_pending() const;

  // Shuts the connection's socket down so that a worker blocked on it
  // returns. The handle allows the same from another thread while the
  // request runs; ask for it on the request's own thread.
  bool abort();
  std::shared_ptr<connection_abort_handle> abort_handle();

  // True once the server has begun to stop; long handlers poll it.
  bool is_stopping() const;
  request_services* services() const { return services_; }

  // The underlying connection for civetweb calls the request does not wrap.
  // Do not write through it: use write().
  mg_connection* native_connection() const { return conn_; }

  // Writes a head that never reached its blank line as it is (the server
  // calls it when the handler returns); false when the connection failed.
  bool finish_head();

 private:
  bool write_raw(std::string_view data);

  mg_connection* conn_;
  mg_request_info const* info_;
  request_services* services_;
  std::string path_;
  std::string client_address_;
  std::optional<std::uint32_t> client_ipv4_;
  bool wrote_ = false;
  bool in_head_ = true;  // until the head's blank line is written
  std::string head_;     // the head's bytes so far, while in_head_
  static constexpr std::size_t max_held_head = 64 * 1024;
  std::int64_t body_received_ = 0;
  bool body_ended_ = false;
  body_watch::ticket body_ticket_;
  std::shared_ptr<connection_abort_handle> abort_;
};

}  // namespace velmora
