/*
 * Runs one HTTP request as a chain of asynchronous steps on a strand: lookup, connect, optional
 * TLS handshake, write, read the head, read the body. A redirect rewrites the stored request and
 * enters the chain again at the lookup, with a new connection. Each step arms a timer, starts one
 * operation and continues in its completion handler. Whatever the outcome, finish() is the common
 * exit: it releases the connection and hands over the result, and handlers that arrive later are
 * dropped.
 */
#include "net/http_exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "net/ascii.hpp"
#include "net/gzip_decoder.hpp"
#include "net/request_writer.hpp"

namespace velmora::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each slice gets its own time-out, so a large upload is not bound by a single one. An output of
// 150 KiB goes out as 64, 64 and 22 KiB.
constexpr std::size_t write_slice = 64 * 1024;
constexpr std::size_t read_chunk = 16 * 1024;
// Counted per hop: eight interim answers are skipped and the ninth fails the request.
constexpr unsigned max_interim_responses = 8;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void erase_headers(header_list& headers, std::string_view name) {
  std::erase_if(headers, [&](header_field const& h) { return iequals(h.name, name); });
}

// Must be owned by a shared_ptr. Pending handlers hold the references that keep it alive, while
// the cancel hook has a weak one. After start() its state is touched on the strand, so it needs no
// mutex.
class http_exchange : public std::enable_shared_from_this<http_exchange> {
 public:
  http_exchange(asio::io_context& io, request req, fetch_options opts, fetch_handler done,
                std::shared_ptr<cancel_signal> signal)
      : strand_(asio::make_strand(io)),
        req_(std::move(req)),
        opts_(std::move(opts)),
        done_(std::move(done)),
        signal_(std::move(signal)),
        chunk_(read_chunk) {
    if (!opts_.name_resolver) opts_.name_resolver = resolver::create();
  }

  ~http_exchange() {
    // The io_context may go away with this request unfinished: its cancel hook
    // must not outlive the executor it posts to.
    if (!finished_) signal_->clear_hook();
  }

  // Posting keeps the completion from running inside the caller's async_fetch, even when the
  // request is refused at once.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->guarded([&] { self->begin(); }); });
  }

 private:
  // Turns an escaped exception into a completion with internal_error. If the request had already
  // finished, that finish() does nothing.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      finish(errc::internal_error);
    }
  }

  // Handler for an Asio operation: back on the strand, exceptions caught.
  template <class F>
  auto step(F&& f) {
    // Owning self keeps the exchange and its buffers alive during the operation. The strand comes
    // from the streams, which are built on it. The finished_ test drops completions of operations
    // that finish() cancelled.
    return [
      self = shared_from_this(), f = std::forward<F>(f)
    ](auto&&... args) mutable requires std::is_invocable_v<F&, http_exchange&, decltype(args)...> {
      if (self->finished_) return;
      self->guarded([&] { f(*self, std::forward<decltype(args)>(args)...); });
    };
  }

  // The overall deadline is fixed first, so that it spans every hop.
  void begin() {
    if (opts_.total_timeout > milliseconds::zero())
      total_deadline_ = steady::now() + opts_.total_timeout;
    if (auto ec = validate_request(req_)) return finish(ec);
    if (signal_->cancelled()) return finish(errc::aborted);
    // cancel() may come from any thread, so the hook just posts to the strand. Calling finish()
    // directly from it would deadlock, since finish() waits in clear_hook() for a running hook to
    // end. A cancel that falls between the check above and this call is not lost: set_hook() then
    // runs the hook at once.
    signal_->set_hook([weak = weak_from_this(), ex = strand_] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->guarded([&] { self->finish(errc::aborted); });
      });
    });
    start_hop();
  }

  // Time left until `deadline`, cut by the overall deadline; zero or less means late.
  milliseconds left(steady::time_point deadline) const {
    // With 10 s to the step's deadline and 4 s left overall, the result is 4 s. The cast
    // truncates, so less than one millisecond counts as late.
    if (total_deadline_) deadline = std::min(deadline, *total_deadline_);
    return std::chrono::duration_cast<milliseconds>(deadline - steady::now());
  }

  // Needs one of the two streams to exist, so it is not for use before on_resolved() has created
  // one.
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }

  template <class F>
  void with_stream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(*tcp_);
  }

  // Arms the stream's timer for the next operation; false (and finished) when late.
  bool arm(steady::time_point deadline) {
    // Call this right before starting an operation and return when it gives false, because the
    // completion has then already run.
    auto const d = left(deadline);
    if (d <= milliseconds::zero()) {
      finish(errc::timed_out);
      return false;
    }
    lowest().expires_after(d);
    return true;
  }

  bool arm_io() { return arm(steady::now() + opts_.io_timeout); }

  // Entered for the first request and again after each redirect, with a fresh connect deadline.
  // The TLS context is made at the first https hop and reused by later ones.
  void start_hop() {
    hop_deadline_ = steady::now() + opts_.connect_timeout;
    if (req_.where.tls() && !tls_context_) {
      std::error_code ec;
      tls_context_ = client_tls_context(opts_.tls, ec);
      if (!tls_context_) return finish(ec ? ec : std::error_code(errc::internal_error));
    }
    auto const d = left(hop_deadline_);
    if (d <= milliseconds::zero()) return finish(errc::timed_out);
    // Tells finish() that lookup_ names a lookup still to be cancelled.
    resolving_ = true;
    lookup_ = opts_.name_resolver->async_resolve(
        strand_, req_.where.host, req_.where.port, d,
        step([](http_exchange& self, std::error_code ec, resolver::endpoint_list endpoints) {
          self.resolving_ = false;
          self.on_resolved(ec, std::move(endpoints));
        }));
  }

  void on_resolved(std::error_code ec, resolver::endpoint_list endpoints) {
    if (ec) return finish(ec);
    // The connect below uses this filtered list without another lookup. An exception from the
    // predicate ends as internal_error through guarded(), not as callback_failed.
    if (opts_.allow_address) {
      std::erase_if(endpoints,
                    [&](tcp::endpoint const& e) { return !opts_.allow_address(e.address()); });
      if (endpoints.empty()) return finish(errc::address_refused);
    }
    // At most one stream may exist, as with_stream() prefers tls_: after a redirect from https to
    // http, a leftover TLS stream would get the new request.
    tls_.reset();
    tcp_.reset();
    if (req_.where.tls()) {
      tls_.emplace(strand_, *tls_context_);
      if (auto e = prepare_tls_session(tls_->native_handle(), req_.where.host)) return finish(e);
    } else {
      tcp_.emplace(strand_);
    }
    if (!arm(hop_deadline_)) return;
    // The addresses are tried in turn, all within what is left of the hop's deadline.
    lowest().async_connect(
        endpoints, step([](http_exchange& self, beast::error_code connected, tcp::endpoint const&) {
          self.on_connected(connected);
        }));
  }

  void on_connected(beast::error_code ec) {
    if (ec) return finish(to_std_error(ec));
    if (!tls_) return send_request();
    // The same deadline again, not a new allowance: if lookup and connect took 4 of 15 s, the
    // handshake has 11 s.
    if (!arm(hop_deadline_)) return;
    tls_->async_handshake(
        asio::ssl::stream_base::client,
        step([](http_exchange& self, beast::error_code shaken) { self.on_handshake(shaken); }));
  }

  void on_handshake(beast::error_code ec) {
    if (!ec) return send_request();
    // A rejected certificate reaches ec as a general handshake failure, so OpenSSL's verify result
    // gives the precise reason. It is also X509_V_OK when no certificate was received. A
    // connection reset then keeps its system code, and the rest becomes tls_handshake_failed.
    auto const verify = SSL_get_verify_result(tls_->native_handle());
    if (ec == beast::error::timeout) return finish(errc::timed_out);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return finish(errc::tls_host_mismatch);
    if (verify != X509_V_OK) return finish(errc::tls_verify_failed);
    auto const mapped = to_std_error(ec);
    if (mapped.category() == std::system_category()) return finish(mapped);
    finish(errc::tls_handshake_failed);
  }

  // Rebuilt for each hop, because a redirect may change the request. Asio's buffers only point
  // into out_, so it must not change while a write is pending.
  void send_request() {
    out_ = serialize_head(req_);
    out_ += req_.body;
    written_ = 0;
    write_next();
  }

  void write_next() {
    if (written_ >= out_.size()) return read_head();
    if (!arm_io()) return;
    auto const n = std::min(write_slice, out_.size() - written_);
    with_stream([&](auto& s) {
      asio::async_write(s, asio::buffer(out_.data() + written_, n),
                        step([](http_exchange& self, beast::error_code ec, std::size_t bytes) {
                          if (ec) return self.finish(to_std_error(ec));
                          self.written_ += bytes;
                          self.write_next();
                        }));
    });
  }

  void read_head() {
    // A parser handles one message, so each response needs a new one, also after an interim
    // answer. buffer_ is kept, since it may already hold the start of the next response.
    parser_.emplace();
    parser_->header_limit(opts_.max_header_size);
    // Not boost::none for "unlimited": Boost 1.74's parser compares a
    // Content-Length with the empty limit and refuses every such body.
    parser_->body_limit(opts_.max_body_size);
    // An answer to HEAD may state a Content-Length but has no body. Without this the parser would
    // wait for one.
    if (req_.method == "HEAD") parser_->skip(true);
    if (!arm_io()) return;
    with_stream([&](auto& s) {
      http::async_read_header(s, buffer_, *parser_,
                              step([](http_exchange& self, beast::error_code ec, std::size_t) {
                                if (ec) return self.finish(to_std_error(ec));
                                self.on_head();
                              }));
    });
  }

  void on_head() {
    auto const& msg = parser_->get();
    unsigned const status = msg.result_int();
    if (status >= 100 && status < 200) {
      // An interim answer ("100 Continue") has no body; the real one follows.
      if (status == 101 || ++interim_ > max_interim_responses) return finish(errc::bad_response);
      return read_head();
    }
    response_head head;
    head.version = msg.version();
    head.status = status;
    head.reason = std::string(msg.reason());
    for (auto const& f : msg)
      head.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    // Stored before the redirect checks, so a failed redirect still hands the caller the 3xx head
    // and the URL that sent it.
    result_.head = std::move(head);
    result_.final_url = req_.where;

    if (opts_.follow_redirects && is_redirect(status)) {
      auto const location = result_.head.header("Location");
      if (!location || location->empty()) return finish(errc::redirect_without_location);
      // With a limit of 5 the fifth redirect is followed and the sixth fails; with 0 the first one
      // fails.
      if (result_.redirects >= opts_.max_redirects) return finish(errc::too_many_redirects);
      std::error_code ec;
      auto next = resolve_reference(req_.where, *location, ec);
      if (!next) return finish(ec);
      redirect_to(status, std::move(*next));
      ++result_.redirects;
      // The redirect's own body is left unread, so this connection could not be reused anyway.
      close_stream();
      return start_hop();
    }

    if (opts_.on_head) {
      bool go = false;
      // Caught here because guarded() would report internal_error instead of callback_failed.
      try {
        go = opts_.on_head(result_.head);
      } catch (...) {
        return finish(errc::callback_failed);
      }
      if (!go) return finish(errc::aborted);
    }
    if (opts_.decode_gzip) {
      // Only a lone gzip coding is decoded; a list such as "gzip, br" passes through as received.
      auto const enc = result_.head.header("Content-Encoding");
      if (enc && (iequals(*enc, "gzip") || iequals(*enc, "x-gzip"))) gzip_.emplace();
    }
    if (parser_->is_done()) return complete();
    read_body();
  }

  void redirect_to(unsigned status, url next) {
    bool const safe = req_.method == "GET" || req_.method == "HEAD";
    // A POST answered with 302 goes on as a GET without its body, while a PUT answered with 307
    // stays a PUT with it. HEAD is kept in every case.
    if (opts_.on_redirect == redirect_method::as_browsers &&
        ((status == 303 && req_.method != "HEAD") || ((status == 301 || status == 302) && !safe))) {
      req_.method = "GET";
      req_.body.clear();
      erase_headers(req_.headers, "Content-Length");
      erase_headers(req_.headers, "Content-Type");
    }
    // Compared before req_.where is replaced below. The headers are erased from the stored
    // request, so a later hop back to the first origin goes without them too.
    if (!req_.where.same_origin(next)) {
      // Credentials were meant for the origin the caller named.
      erase_headers(req_.headers, "Authorization");
      erase_headers(req_.headers, "Proxy-Authorization");
      erase_headers(req_.headers, "Cookie");
    }
    // A Host header set by the caller would otherwise still name the old server.
    for (auto& h : req_.headers)
      if (iequals(h.name, "Host")) h.value = next.authority();
    req_.where = std::move(next);
    // Bytes left from the old connection would be parsed as the start of the next response.
    buffer_.clear();
    interim_ = 0;
  }

  void read_body() {
    // Beast reads as much as the buffer's free room (at least 512 bytes):
    // without room, a large body arrives in 512-byte reads.
    if (buffer_.capacity() - buffer_.size() < read_chunk)
      buffer_.reserve(buffer_.size() + read_chunk);
    // The parser writes body bytes into chunk_ and lowers size to the room left, so both fields
    // are reset before each read.
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    if (!arm_io()) return;
    with_stream([&](auto& s) {
      http::async_read_some(s, buffer_, *parser_,
                            step([](http_exchange& self, beast::error_code ec, std::size_t) {
                              self.on_body_read(ec);
                            }));
    });
  }

  void on_body_read(beast::error_code ec) {
    // This means that chunk_ is full, not that the read failed. Input not yet parsed stays in
    // buffer_ for the next round.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return finish(to_std_error(ec));
    // If 12288 of the 16384 bytes are still free, 4096 arrived.
    auto const n = chunk_.size() - parser_->get().body().size;
    if (n > 0) {
      if (auto e = deliver(std::string_view(chunk_.data(), n))) return finish(e);
      if (finished_) return;
    }
    if (parser_->is_done()) {
      // The HTTP body is complete but the gzip stream inside it is not, so the data was cut short.
      if (gzip_ && !gzip_->finished()) return finish(errc::decode_failed);
      return complete();
    }
    read_body();
  }

  std::error_code deliver(std::string_view data) {
    std::string decoded;
    if (gzip_) {
      if (auto e = gzip_->feed(data, decoded)) return e;
      data = decoded;
    }
    // Counts decoded bytes, whereas the parser's limit sees them as sent. A body of exactly the
    // cap passes, and the piece that exceeds it is not handed on.
    delivered_ += data.size();
    if (opts_.max_body_size != unlimited_body && delivered_ > opts_.max_body_size)
      return errc::too_large;
    // gzip input may give no output yet, for instance while its header is read; on_body is not
    // called for that.
    if (data.empty()) return {};
    if (!opts_.on_body) {
      result_.body.append(data);
      return {};
    }
    try {
      if (!opts_.on_body(data)) return errc::aborted;
    } catch (...) {
      return errc::callback_failed;
    }
    return {};
  }

  void complete() { finish({}); }

  void close_stream() {
    beast::error_code ignored;
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
    if (tcp_) tcp_->socket().close(ignored);
  }

  // The flag goes up first, so handlers released by the cancels below find the request over. The
  // hook is cleared before the caller's completion runs, and that comes last, when the connection
  // is closed. Moving done_ out frees its captures on return, even if pending handlers keep this
  // object alive a little longer.
  void finish(std::error_code ec) {
    if (finished_) return;
    finished_ = true;
    signal_->clear_hook();
    if (resolving_) opts_.name_resolver->cancel(lookup_);
    if (tls_) beast::get_lowest_layer(*tls_).cancel();
    if (tcp_) tcp_->cancel();
    close_stream();
    auto done = std::move(done_);
    done_ = nullptr;
    try {
      if (done) done(ec, std::move(result_));
    } catch (...) {
      // The caller's completion must not unwind into Asio.
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  request req_;
  fetch_options opts_;
  fetch_handler done_;
  std::shared_ptr<cancel_signal> signal_;

  // Empty when the request has no overall bound.
  std::optional<steady::time_point> total_deadline_;
  steady::time_point hop_deadline_{};
  bool resolving_ = false;
  resolver::ticket lookup_ = 0;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::optional<beast::tcp_stream> tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;

  std::string out_;
  std::size_t written_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;
  unsigned interim_ = 0;
  std::optional<gzip_decoder> gzip_;
  std::uint64_t delivered_ = 0;

  // Its redirects member doubles as the counter checked against the limit.
  response result_;
  bool finished_ = false;
};

}  // namespace

void start_exchange(asio::io_context& io, request req, fetch_options opts, fetch_handler done,
                    std::shared_ptr<cancel_signal> signal) {
  // The posted first step takes over ownership. If the io_context is destroyed early, its queued
  // handlers go with it, and the exchange is destroyed without completing.
  std::make_shared<http_exchange>(io, std::move(req), std::move(opts), std::move(done),
                                  std::move(signal))
      ->start();
}

}  // namespace velmora::net::detail
