/*
 * Runs a scripted HTTP/1.1 server over plain sockets or OpenSSL. start() opens the listener and
 * one acceptor thread, which hands each connection to a worker running serve(): optional
 * handshake, one request parsed and recorded, a handler chosen by path, then the reply written
 * piece by piece or stalled. Routes, recorded requests, open descriptors and workers are shared
 * under one mutex, and the condition variable announces new requests, departed clients and
 * shutdown. stop() sets the atomic stop flag first, then wakes and joins the acceptor before the
 * workers, so no worker outlives the server.
 */
#include "tests/support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "net/ascii.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Checked before each further read, so the buffered data can pass this by up to one read buffer
// before the request is dropped.
constexpr std::size_t max_head_bytes = 1 << 20;
constexpr std::size_t max_body_bytes = 64 << 20;
constexpr std::size_t block = 64 * 1024;

using net::iequals;

bool has_header(header_pairs const& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](auto const& p) { return iequals(p.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string reason_for(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// These deleters let every throw in make_server_context() release the OpenSSL objects made so far.
struct ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reads the PEM list in order: the first certificate is the server's own, and every later one is
// sent along as part of the chain. Throws if the leaf, a chain entry or the key can't be used.
std::unique_ptr<SSL_CTX, ctx_free> make_server_context(tls_identity const& id) {
  std::unique_ptr<SSL_CTX, ctx_free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<BIO, bio_free> certs(
      BIO_new_mem_buf(id.cert_chain_pem.data(), static_cast<int>(id.cert_chain_pem.size())));
  std::unique_ptr<X509, x509_free> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
    throw std::runtime_error("server certificate");
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {  // takes ownership on success
      X509_free(extra);
      throw std::runtime_error("server chain");
    }
  }
  ERR_clear_error();  // the end of the PEM list
  std::unique_ptr<BIO, bio_free> keybio(
      BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size())));
  std::unique_ptr<EVP_PKEY, pkey_free> key(
      PEM_read_bio_PrivateKey(keybio.get(), nullptr, nullptr, nullptr));
  // The key is loaded after the leaf because OpenSSL then checks the two against each other, so a
  // mismatched pair fails here and not in a later handshake.
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    throw std::runtime_error("server key");
  return ctx;
}

// One accepted connection, plain or TLS, with blocking reads and writes (each
// bounded by the socket's time-outs; stop() shuts the socket down to wake them).
struct connection {
  int fd = -1;
  std::unique_ptr<SSL, ssl_free> ssl;

  // Returns the number of bytes read, or -1 for end of stream, time-out and error alike; callers
  // only need to know that no more data came. The size is capped for TLS because SSL_read takes an
  // int.
  long read(char* buf, std::size_t n) {
    if (ssl) {
      int const r = SSL_read(ssl.get(), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? r : -1;
    }
    for (;;) {
      auto const r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<long>(r) : -1;
    }
  }

  // A plain send may take only part of the data, so the loop drops what was sent and goes on.
  // False means the peer is gone or a write timed out, and part of the data may already be out.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n = 0;
      if (ssl) {
        n = SSL_write(ssl.get(), data.data(),
                      static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Reads up to the blank line, splits the head, then reads as many body bytes as Content-Length
// announces. An early end, an oversized head or a malformed request line gives nullopt, and
// serve() then closes without recording or answering.
std::optional<recorded_request> read_request(connection& c) {
  std::string data;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > max_head_bytes) return std::nullopt;
    long const n = c.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  recorded_request r;
  std::string_view head(data.data(), head_end);
  auto const line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splitting at the first and the last space keeps odd targets whole: "GET /a b HTTP/1.1" yields
  // the target "/a b". With a single space both searches find the same position and the request is
  // refused.
  auto const sp1 = line.find(' ');
  auto const sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  std::size_t content_length = 0;
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto const e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto const colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    std::string value(trim(h.substr(colon + 1)));
    // A repeated Content-Length overwrites the earlier one. A value that isn't a number makes
    // stoull throw, which ends the connection through the catch in accept_loop().
    if (iequals(name, "Content-Length"))
      content_length = std::min<std::size_t>(std::stoull(value), max_body_bytes);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  // The 4 is the length of the blank-line marker. Part or all of the body may have arrived with
  // the head, so only the missing bytes are read.
  std::size_t const total = head_end + 4 + content_length;
  while (data.size() < total) {
    long const n = c.read(buf, std::min(sizeof buf, total - data.size()));
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  r.body = data.substr(head_end + 4, content_length);
  r.raw = std::move(data);
  return r;
}

}  // namespace

std::optional<std::string> recorded_request::header(std::string_view name) const {
  for (auto const& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// The byte depends on the offset alone, so separately generated pieces join without a seam and a
// client can check any position: offset 27 gives 27 % 26 = 1, a 'b'.
char filler_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 26); }

std::string filler(std::uint64_t offset, std::size_t length) {
  std::string s(length, '\0');
  for (std::size_t i = 0; i < length; ++i) s[i] = filler_byte(offset + i);
  return s;
}

http_reply http_reply::text(unsigned status, std::string body, std::string content_type) {
  http_reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

http_reply http_reply::redirect(unsigned status, std::string location) {
  http_reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

http_reply http_reply::raw_bytes(std::string bytes) {
  http_reply r;
  r.raw = std::move(bytes);
  return r;
}

http_reply http_reply::stalled() {
  http_reply r;
  r.hold = stall::before_head;
  return r;
}

http_reply http_reply::huge(std::uint64_t size, framing f) {
  http_reply r;
  r.filler_size = size;
  r.frame = f;
  return r;
}

struct loopback_http_server::impl {
  int listen_fd = -1;
  std::unique_ptr<SSL_CTX, ctx_free> ctx;
};

loopback_http_server::loopback_http_server() : impl_(std::make_unique<impl>()) {
  start(std::nullopt);
}

loopback_http_server::loopback_http_server(tls_identity identity)
    : impl_(std::make_unique<impl>()) {
  start(std::move(identity));
}

void loopback_http_server::start(std::optional<tls_identity> identity) {
  // The context comes before the socket, so a bad certificate throws while no descriptor is open.
  if (identity) {
    impl_->ctx = make_server_context(*identity);
    tls_ = true;
  }
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  impl_->listen_fd = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set without the mutex, which is fine only because the acceptor thread doesn't exist yet.
  fallback_ = [](recorded_request const&) { return http_reply::text(404, "not found"); };
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

loopback_http_server::~loopback_http_server() { stop(); }

std::string loopback_http_server::origin(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

std::string loopback_http_server::url(std::string_view target, std::string_view host) const {
  return origin(host) + std::string(target);
}

void loopback_http_server::on(std::string path, handler h) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(h);
}

void loopback_http_server::on(std::string path, http_reply reply) {
  on(std::move(path), [reply = std::move(reply)](recorded_request const&) { return reply; });
}

void loopback_http_server::otherwise(handler h) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(h);
}

std::vector<recorded_request> loopback_http_server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t loopback_http_server::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool loopback_http_server::wait_for_requests(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool loopback_http_server::wait_for_closed_by_client(std::size_t n,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_by_client_.load() >= n; });
}

// Returns a copy, so the handler runs without the mutex held and may itself call on() or
// requests() without a deadlock.
loopback_http_server::handler loopback_http_server::route(std::string const& path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  return it != routes_.end() ? it->second : fallback_;
}

// Sleeps on the condition variable so that stop() can cut a delay short. Notifications for other
// events wake it too, but the predicate sends it back to wait for the remaining time.
bool loopback_http_server::pause(std::chrono::milliseconds d) const {
  if (d <= 0ms) return !stopping_.load();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [&] { return stopping_.load(); });
  return !stopping_.load();
}

void loopback_http_server::forget_fd(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
}

void loopback_http_server::accept_loop() {
  std::uint64_t next_id = 1;
  while (!stopping_.load()) {
    int const fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(10ms);  // EMFILE and the like: try again, bounded by stop()
      continue;
    }
    // The descriptor and its worker are registered under one lock. Finished threads stay in
    // workers_ until stop() joins them.
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    ++connections_;
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd, id = next_id++] {
      try {
        serve(fd, id);
      } catch (...) {
        // A test server thread must not take the test program down.
      }
      // Forget first, close second: once closed, the number can be reused by another socket, and
      // stop() would shut down that one if it were still in the set.
      forget_fd(fd);
      ::close(fd);
    });
  }
}

void loopback_http_server::serve(int fd, std::uint64_t id) {
  // Writes to a client that went away must fail, not raise SIGPIPE (OpenSSL
  // writes with plain write()). The signal is per thread for a failed write.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // Ten seconds for each blocking socket call, not for the whole request, so a slow client that
  // keeps sending isn't cut off.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  connection c;
  c.fd = fd;
  if (tls_) {
    c.ssl.reset(SSL_new(impl_->ctx.get()));
    if (!c.ssl || SSL_set_fd(c.ssl.get(), fd) != 1 || SSL_accept(c.ssl.get()) != 1) {
      ERR_clear_error();
      ++tls_failures_;
      return;
    }
  }
  auto req = read_request(c);
  if (!req) {
    ERR_clear_error();
    return;
  }
  req->tls = tls_;
  req->connection = id;
  // The handler is picked before the request is recorded, so a test that changes routes after
  // wait_for_requests() returns affects later requests only.
  auto const h = route(req->path());
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*req);
  }
  changed_.notify_all();

  http_reply reply;
  try {
    reply = h ? h(*req) : http_reply::text(404, "not found");
  } catch (...) {
    reply = http_reply::text(500, "handler failed");
  }

  // Polls in 20 ms steps so that stop() and the stall limit are noticed quickly. Bytes the client
  // still sends are read and thrown away. If the limit passes first, the connection closes without
  // being counted.
  auto hold_until_client_leaves = [&] {
    auto const limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_limit_ms_.load());
    while (!stopping_.load() && std::chrono::steady_clock::now() < limit) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int const r = ::poll(&p, 1, 20);
      if (r <= 0) continue;
      char buf[4096];
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || c.read(buf, sizeof buf) <= 0) {
        {
          // The counter is atomic, but raising it under the mutex keeps the change from slipping
          // between a waiter's check and its sleep, where the notification would be lost.
          std::lock_guard lock(mutex_);
          ++closed_by_client_;
        }
        changed_.notify_all();
        return;
      }
    }
  };

  auto finish = [&] {
    // Close gracefully: close_notify for TLS, FIN, then let the client read
    // everything before the socket goes (an early close could reset it).
    if (c.ssl) SSL_shutdown(c.ssl.get());
    ::shutdown(fd, SHUT_WR);
    // Drains for at most one second, so a client that never closes can't hold the worker.
    auto const limit = std::chrono::steady_clock::now() + 1s;
    while (!stopping_.load() && std::chrono::steady_clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ERR_clear_error();
  };

  if (!pause(reply.delay_before_head)) return;
  // Raw replies honour the delay above but skip the stalls, the generated headers and the body.
  if (reply.raw) {
    c.write_all(*reply.raw);
    return finish();
  }
  if (reply.hold == http_reply::stall::before_head) return hold_until_client_leaves();

  // A filler size above zero takes precedence over body.
  std::uint64_t const size = reply.filler_size > 0 ? reply.filler_size : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_for(reply.status) : reply.reason) + "\r\n";
  for (auto const& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  // A header given by the test wins and isn't compared with the real size, so a reply can announce
  // a length that differs from what is sent. With close framing no length goes out, and the end of
  // the connection ends the body.
  if (reply.frame == http_reply::framing::content_length &&
      !has_header(reply.headers, "Content-Length"))
    head += "Content-Length: " + std::to_string(size) + "\r\n";
  if (reply.frame == http_reply::framing::chunked &&
      !has_header(reply.headers, "Transfer-Encoding"))
    head += "Transfer-Encoding: chunked\r\n";
  if (!has_header(reply.headers, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  if (!c.write_all(head)) return;
  if (reply.hold == http_reply::stall::after_head) return hold_until_client_leaves();

  auto piece = [&](std::uint64_t offset, std::size_t n) {
    return reply.filler_size > 0 ? filler(offset, n) : reply.body.substr(offset, n);
  };
  // The last piece may be shorter: a 100-byte body with chunk_size 30 goes out as 30, 30, 30 and
  // 10.
  std::size_t const step = reply.frame == http_reply::framing::chunked && reply.chunk_size > 0
                               ? reply.chunk_size
                               : block;
  std::uint64_t sent = 0;
  bool first = true;
  while (sent < size) {
    if (!first && !pause(reply.delay_between_chunks)) return;
    first = false;
    if (reply.hold == http_reply::stall::mid_body && sent >= size / 2)
      return hold_until_client_leaves();
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - sent));
    // Cuts the piece so that the stall falls exactly at half. For 200000 filler bytes in
    // 65536-byte steps the pieces are 65536 and 34464, which makes 100000, and the next round
    // stalls.
    if (reply.hold == http_reply::stall::mid_body && sent < size / 2)
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size / 2 - sent));
    std::string data = piece(sent, n);
    if (reply.frame == http_reply::framing::chunked) {
      char len[32];
      // Chunk lengths are hexadecimal: a piece of 65536 bytes is announced as "10000".
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      data = len + data + "\r\n";
    }
    if (!c.write_all(data)) return;
    sent += n;
  }
  // Reached with this stall only when the body is empty, since the loop above returns at the
  // halfway point of any other.
  if (reply.hold == http_reply::stall::mid_body) return hold_until_client_leaves();
  if (reply.frame == http_reply::framing::chunked && !c.write_all("0\r\n\r\n")) return;
  finish();
}

void loopback_http_server::stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_thread_.joinable()) acceptor_thread_.join();
    return;
  }
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // The acceptor must be gone before workers_ is taken, or it could add a thread that nobody
  // joins.
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting down wakes workers blocked in a read or write; each worker still closes its own
    // descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  changed_.notify_all();
  // Joined without the mutex, because every worker needs it in forget_fd() before it can end.
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

}  // namespace velmora::test
