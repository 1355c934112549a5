#pragma once
// The outbound HTTP(S) client every outbound user shares.
//
// One request per connection; redirects followed up to a limit (http and
// https only, relative Locations resolved); each phase under a time-out; the
// body collected up to a cap or streamed to a callback; TLS verified against
// the system's trusted roots with the host name checked and SNI sent.
//
// Two ways to run it:
//  - async_fetch on an io_context the caller runs (the engine's, from
//    lt::session::get_context(), or an io_thread's for bulk transfers);
//    callbacks run on that io_context's thread;
//  - fetch, which blocks the calling thread and runs every callback on it
//    (a server worker that forwards a request, a download thread).
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "net/cancel_signal.hpp"
#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "net/resolver.hpp"
#include "net/tls_context.hpp"

namespace velmora::net {

inline constexpr std::uint64_t unlimited_body = std::numeric_limits<std::uint64_t>::max();

enum class redirect_method {
  keep,         // repeat the same method and body at the new location
  as_browsers,  // 303, and 301/302 after anything but GET/HEAD: GET without a body
};

struct fetch_options {
  // Name lookup, connect and TLS handshake of each hop together.
  std::chrono::milliseconds connect_timeout{15000};
  // Each single write or read; on a body, the longest silence of the server.
  std::chrono::milliseconds io_timeout{30000};
  // The whole request, redirects included; zero means no overall bound
  // beyond the two above.
  std::chrono::milliseconds total_timeout{0};

  bool follow_redirects = true;  // false: a 3xx is the response
  unsigned max_redirects = 5;    // more than this many: errc::too_many_redirects
  redirect_method on_redirect = redirect_method::keep;

  std::uint64_t max_body_size = 2 * 1024 * 1024;  // errc::too_large beyond (after decoding)
  std::uint32_t max_header_size = 16 * 1024;      // errc::header_too_large beyond
  bool decode_gzip = false;  // decode a "Content-Encoding: gzip" body (headers stay as received)

  tls_options tls;
  // Shared resolver (to abort lookups at shutdown, or with host overrides);
  // a private one when null.
  std::shared_ptr<resolver> name_resolver;
  // Cancels the request from any thread; completion then gets errc::aborted.
  std::shared_ptr<cancel_signal> cancel;
  // When set, only addresses it accepts are connected to (it sees each
  // looked-up address of every hop, right before the connect, so a name
  // that changes its answer cannot slip past); none accepted:
  // errc::address_refused.
  std::function<bool(boost::asio::ip::address const&)> allow_address;

  // Called once with the final response's head (after redirects), before any
  // body byte. Returning false stops the request with errc::aborted.
  std::function<bool(response_head const&)> on_head;
  // When set, the body goes here in pieces (decoded when decode_gzip) and the
  // response's body stays empty. Returning false stops with errc::aborted.
  std::function<bool(std::string_view)> on_body;
};

// Completion: the error (empty on success) and the response. On an error the
// response holds what had arrived (the head, when it had).
using fetch_handler = std::function<void(std::error_code, response)>;

// Thread-safe cancel of a request started with async_fetch.
class request_handle {
 public:
  request_handle() = default;
  explicit request_handle(std::shared_ptr<cancel_signal> s) : signal_(std::move(s)) {}
  void cancel() const {
    if (signal_) signal_->cancel();
  }
  std::shared_ptr<cancel_signal> const& signal() const { return signal_; }

 private:
  std::shared_ptr<cancel_signal> signal_;
};

// Starts `req` on `io`; `done` runs exactly once on `io`'s thread, never
// inside this call. When `io` stops or is destroyed first, `done` is
// destroyed without running. The request is checked before anything is sent
// (see validate_request): a bad one completes with that error and opens no
// connection.
request_handle async_fetch(boost::asio::io_context& io, request req, fetch_options opts,
                           fetch_handler done);

// Runs `req` to its end on the calling thread (a private io_context).
response fetch(request req, fetch_options opts, std::error_code& ec);

}  // namespace velmora::net
