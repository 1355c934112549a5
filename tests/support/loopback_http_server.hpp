#pragma once
// Loopback HTTP and HTTPS servers for tests of outbound clients.
//
// Listens on 127.0.0.1 at an ephemeral port, serves each connection on a
// thread of its own, records every request byte for byte, and answers with
// scripted replies: any status, headers in the given order, bodies framed by
// Content-Length, chunked or by closing, huge generated bodies (never held in
// memory), delays, stalls and raw bytes. One request per connection: the
// server closes the connection after its reply. Every wait is bounded; the
// destructor stops everything.
//
//   velmora::test::loopback_http_server server;                      // http
//   server.on("/a", http_reply::redirect(302, "/b"));
//   server.on("/b", [](recorded_request const& r) { return http_reply::text(200, r.target); });
//   ... client fetches server.url("/a") ...
//   EXPECT_EQ(server.requests()[1].raw, "GET /b HTTP/1.1\r\n...");
//
//   test_ca ca;                                                       // https
//   loopback_http_server tls_server(ca.issue_localhost());
//   ... client trusts ca.cert_pem() through its test seam ...
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace velmora::test {

using header_pairs = std::vector<std::pair<std::string, std::string>>;

struct recorded_request {
  std::string raw;  // every byte received: request line, headers, empty line, body
  std::string method;
  std::string target;    // as on the request line
  std::string version;   // "HTTP/1.1"
  header_pairs headers;  // as received, in order
  std::string body;      // Content-Length bytes
  bool tls = false;
  std::uint64_t connection = 0;  // 1 for the server's first connection, then 2, ...

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The byte at `offset` of every generated body ("abc...z" repeated).
char filler_byte(std::uint64_t offset);
std::string filler(std::uint64_t offset, std::size_t length);

struct http_reply {
  enum class framing { content_length, chunked, close };
  enum class stall { none, before_head, after_head, mid_body };

  unsigned status = 200;
  std::string reason;    // empty: the usual phrase for the status
  header_pairs headers;  // sent first, in this order; the framing headers follow
                         // unless given here ("Content-Length" or
                         // "Transfer-Encoding: chunked", then "Connection: close")
  std::string body;
  framing frame = framing::content_length;
  std::size_t chunk_size = 0;     // chunked: bytes per chunk; 0 = 64 KiB
  std::uint64_t filler_size = 0;  // when > 0, the body is this many filler bytes
  std::chrono::milliseconds delay_before_head{0};
  std::chrono::milliseconds delay_between_chunks{0};  // also between 64 KiB writes
  stall hold = stall::none;        // then waits until the client closes or the server stops
  std::optional<std::string> raw;  // sent byte for byte instead of all the above

  static http_reply text(unsigned status, std::string body,
                         std::string content_type = "text/plain");
  static http_reply redirect(unsigned status, std::string location);
  static http_reply raw_bytes(std::string bytes);
  static http_reply stalled();  // reads the request, never answers
  static http_reply huge(std::uint64_t size, framing f = framing::content_length);
};

class loopback_http_server {
 public:
  using handler = std::function<http_reply(recorded_request const&)>;

  loopback_http_server();                                // plain HTTP
  explicit loopback_http_server(tls_identity identity);  // HTTPS with this certificate
  ~loopback_http_server();
  loopback_http_server(loopback_http_server const&) = delete;
  loopback_http_server& operator=(loopback_http_server const&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>" or "https://<host>:<port>" with `host`.
  std::string origin(std::string_view host = "127.0.0.1") const;
  // origin(host) + target; target starts with "/".
  std::string url(std::string_view target, std::string_view host = "127.0.0.1") const;

  // Replies for a path (the target without its query), exact match. Handlers
  // run on the connection's thread; one that throws gives a 500.
  void on(std::string path, handler h);
  void on(std::string path, http_reply reply);
  // For every other path; the default answers 404.
  void otherwise(handler h);

  std::vector<recorded_request> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connections() const { return connections_.load(); }
  // TLS handshakes that failed (a client refusing our certificate, say).
  std::size_t tls_failures() const { return tls_failures_.load(); }
  // Stalled replies whose client closed the connection.
  std::size_t closed_by_client() const { return closed_by_client_.load(); }
  bool wait_for_closed_by_client(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // How long a stalled reply waits at most for its client (default 30 s).
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ms_ = limit.count(); }

  // Closes the listener and every connection, joins the threads. Idempotent.
  void stop();

 private:
  struct impl;
  void start(std::optional<tls_identity> identity);
  void accept_loop();
  void serve(int fd, std::uint64_t id);
  handler route(std::string const& path) const;
  bool pause(std::chrono::milliseconds d) const;  // false when stopping
  void forget_fd(int fd);

  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<impl> impl_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> tls_failures_{0};
  std::atomic<std::size_t> closed_by_client_{0};
  std::atomic<std::int64_t> stall_limit_ms_{30000};

  mutable std::mutex mutex_;  // guards the members below
  mutable std::condition_variable changed_;
  std::map<std::string, handler> routes_;
  handler fallback_;
  std::vector<recorded_request> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_thread_;
};

}  // namespace velmora::test
