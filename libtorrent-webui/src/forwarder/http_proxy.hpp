#pragma once
// The HTTP forwarder: "/http_proxy/<host>/<path>" and
// "/https_proxy/<host>/<path>" are sent on to that host (port 80, or 443
// with TLS verified against the system's roots and the host name), and the
// answer is relayed back with the local server's CORS headers. The host
// "gping" stands for the analytics service's collection endpoint. Needs an
// account with the file-data right (authenticated as the query API does)
// and the session token; the local credentials, the session cookie and the
// Referer never leave. Hosts that resolve to loopback, link-local, private
// or unspecified addresses are refused (403) unless the configuration's
// forward_to_local allows them; the check is made on each address the
// connection is made to.
// A forward holds its server worker until the answer has been relayed; the
// outside request runs on that worker and ends when the server stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "libtorrent-webui/src/auth/auth_interface.hpp"
#include "libtorrent-webui/src/forwarder/stop_watch.hpp"
#include "libtorrent-webui/src/server/http_handler.hpp"
#include "net/resolver.hpp"
#include "net/tls_context.hpp"

namespace velmora {

struct http_proxy_options {
  // The analytics service's host; "gping" maps to it followed by "/collect".
  std::string analytics_host = "www.google-analytics.com";
  // A browser request body above this is refused with 413 before it is read.
  std::uint64_t max_request_body = 10 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15000};
  // The longest silence of the outside host (and of each write to it);
  // zero: the configuration's stall time-out.
  std::chrono::milliseconds stall_timeout{0};
  // Test seams: other ports than 80 and 443, an extra trusted CA, a resolver
  // with host overrides.
  std::uint16_t http_port = 80;
  std::uint16_t https_port = 443;
  net::tls_options tls;
  std::shared_ptr<net::resolver> resolver;
};

struct http_proxy_stats {
  std::int64_t active = 0;      // forwards holding a worker now
  std::uint64_t forwarded = 0;  // outside answers relayed (whole or not)
  std::uint64_t completed = 0;  // of those, relayed to their end
  std::uint64_t refused = 0;    // answered by the forwarder itself (400, 403, 413, 502, token)
  std::uint64_t cancelled = 0;  // ended by the server's stop or stop()
};

class http_proxy final : public http_handler {
 public:
  // auth: the session's authentication (its accounts, token and cookie
  // name); not owned, must outlive the handler. Null refuses every request.
  explicit http_proxy(velmora::auth_interface const* auth, velmora::http_proxy_options opts = {});
  ~http_proxy() override;
  http_proxy(http_proxy const&) = delete;
  http_proxy& operator=(http_proxy const&) = delete;

  // Claims every path that begins with "/http_proxy" or "/https_proxy" (any
  // letter case) and answers it completely before returning.
  bool handle_http(velmora::http_request& req) override;

  // Ends every forward now and answers later ones with 502; for a stop that
  // does not go through the server's own.
  void stop();

  velmora::http_proxy_stats stats() const;

 private:
  void forward(velmora::http_request& req);

  velmora::auth_interface const* auth_;
  velmora::http_proxy_options const opts_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::int64_t> active_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> cancelled_{0};
  velmora::stop_watch watch_;
};

}  // namespace velmora
