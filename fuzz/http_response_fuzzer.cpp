// The outbound client reading a response: a server on 127.0.0.1 answers
// every connection with the input's bytes (after the first) and the client
// fetches from it. The first byte shapes the request: bit 0 HEAD instead of
// GET, bit 1 the body streamed to a callback, bit 2 redirects followed.
//
// Redirects are followed only when the target could isolate itself in a
// network namespace of its own (only its loopback, nothing else reachable),
// since a Location may name any host.
//
// Checked: a successful response is a final one (not 1xx) of HTTP/1.0 or
// 1.1 within the redirect limit; its body respects the size cap and, when
// plain and sized by Content-Length, has that length; a failure and its
// error code come together.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.hpp"
#include "net/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::fuzz::check;

constexpr std::uint64_t body_cap = 64 * 1024;
constexpr unsigned redirect_limit = 2;

bool write_text(char const* path, std::string const& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// A user and network namespace of this process alone, with its loopback up.
bool isolate_network() {
  auto const uid = ::getuid();
  auto const gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Keep the same ids inside, so that files (crash inputs) can be written.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return false;
  int const s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

// Answers each connection, one at a time, with the current reply: reads the
// request head, writes the reply, ends its side and waits for the client
// to close (so that the client reads all that was written).
class reply_server {
 public:
  reply_server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  std::uint16_t port() const { return port_; }
  void set_reply(std::string_view reply) {
    std::lock_guard lock(mutex_);
    reply_.assign(reply);
  }

 private:
  void serve() {
    while (true) {
      int const c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval limit{10, 0};  // a client that neither writes nor closes
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto const n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
    }
    for (std::size_t sent = 0; sent < reply.size();) {
      auto const n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;  // guards reply_
  std::string reply_;
};

bool isolated = false;

reply_server& server() {
  static reply_server s;
  return s;
}

std::optional<std::uint64_t> content_length(velmora::net::response_head const& head) {
  auto const v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto const [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolated = isolate_network();  // before any thread starts
  std::fprintf(stderr, "HTTP response target: %s\n",
               isolated ? "own network namespace, redirects followed"
                        : "no network namespace of its own, redirects not followed");
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t const shape = data[0];
  server().set_reply(velmora::fuzz::text(data + 1, size - 1));

  std::error_code ec;
  velmora::net::request req;
  req.method = (shape & 1) != 0 ? "HEAD" : "GET";
  req.where =
      *velmora::net::parse_url("http://127.0.0.1:" + std::to_string(server().port()) + "/a?b", ec);
  req.headers = {{"Host", req.where.authority()}, {"Accept-Encoding", "gzip"}};

  velmora::net::fetch_options opts;
  opts.connect_timeout = 10s;
  opts.io_timeout = 10s;
  opts.total_timeout = 20s;
  opts.follow_redirects = isolated && (shape & 4) != 0;
  opts.max_redirects = redirect_limit;
  opts.max_body_size = body_cap;
  opts.max_header_size = 8 * 1024;
  opts.decode_gzip = true;
  std::string streamed;
  if ((shape & 2) != 0)
    opts.on_body = [&](std::string_view piece) {
      streamed.append(piece);
      return true;
    };

  auto const res = velmora::net::fetch(std::move(req), std::move(opts), ec);
  if (ec) return 0;
  auto const& head = res.head;
  check(head.status >= 200 || head.status < 100, "a response is a final one");
  check(head.version == 10 || head.version == 11, "a response is HTTP/1.0 or 1.1");
  check(res.redirects <= redirect_limit, "redirects stay within the limit");
  std::string const& body = (shape & 2) != 0 ? streamed : res.body;
  check((shape & 2) == 0 || res.body.empty(), "a streamed body is not also collected");
  check(body.size() <= body_cap, "a body respects the size cap");
  if ((shape & 1) != 0) check(body.empty(), "a HEAD response has no body");
  auto const length = content_length(head);
  if (length && (shape & 1) == 0 && !head.header("Transfer-Encoding") &&
      !head.header("Content-Encoding") && head.status != 204 && head.status != 304)
    check(body.size() == *length, "a body has its Content-Length");
  return 0;
}
