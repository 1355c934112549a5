/*
 * Talks HTTP to a loopback port over plain sockets and keeps the reply as the bytes that arrived,
 * so tests can check exact output and broken replies. A connection sends a request and then
 * collects bytes until the peer closes or time runs out; the reply's accessors parse that text
 * anew on each call. Port helpers find a run of free ports or occupy one.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "net/ascii.hpp"

namespace velmora::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

using net::iequals;

// Tries a bind without SO_REUSEADDR, so a port with leftovers of old connections can count as
// taken. The socket is closed again, so nothing is reserved for the caller.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto sa = loopback(port);
  bool const ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Returns 0 for anything that is not a status line with three digits after the first space. The
// shortest accepted text is 12 bytes, "HTTP/1.1 200": the space is at 8, and 8 + 4 just fits.
int raw_reply::status() const {
  // "HTTP/1.1 200 ..."
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  auto const sp = raw.find(' ');
  if (sp == std::string::npos || sp + 4 > raw.size()) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (raw[i] < '0' || raw[i] > '9') return 0;
    code = code * 10 + (raw[i] - '0');
  }
  return code;
}

std::string raw_reply::status_line() const { return raw.substr(0, raw.find("\r\n")); }

// Gives the header lines without the status line; a reply cut off before the empty line gives what
// arrived.
std::string raw_reply::head() const {
  auto const first = raw.find("\r\n");
  if (first == std::string::npos) return {};
  auto const end = raw.find("\r\n\r\n");
  if (end == std::string::npos || end < first) return raw.substr(first + 2);
  // The final + 2 keeps the last header's CRLF. For "S\r\nA: 1\r\n\r\n", `first` is 1 and `end` is
  // 7, so 6 bytes from 3 on are "A: 1\r\n". Without headers both positions are equal and the
  // length is 0.
  return raw.substr(first + 2, end - first - 2 + 2);
}

std::vector<std::string> raw_reply::header_lines() const {
  std::vector<std::string> out;
  std::string const h = head();
  std::size_t pos = 0;
  while (pos < h.size()) {
    auto const nl = h.find("\r\n", pos);
    auto const end = nl == std::string::npos ? h.size() : nl;
    if (end > pos) out.push_back(h.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// The first matching line wins and lines without a colon are skipped. Only leading blanks are
// stripped; trailing ones stay visible to the test.
std::optional<std::string> raw_reply::header(std::string_view name) const {
  for (auto const& line : header_lines()) {
    auto const colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!iequals(std::string_view(line).substr(0, colon), name)) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

// The bytes after the empty line as received: a chunked body still has its chunk sizes.
std::string raw_reply::body() const {
  auto const end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

raw_connection::raw_connection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  auto sa = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // Marks the connection as failed and keeps the destructor from closing the descriptor a second
    // time.
    fd_ = -1;
  }
}

raw_connection::~raw_connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool raw_connection::send_all(std::string_view data) {
  while (!data.empty()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t const n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does not look at Content-Length, so a server that keeps the connection open costs the whole
// timeout. The bytes read so far are returned in that case, with `closed` left unset.
raw_reply raw_connection::read_all(std::chrono::milliseconds timeout) {
  raw_reply reply;
  reply.connected = fd_ >= 0;
  if (fd_ < 0) return reply;
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Computed anew each round from a fixed deadline, so a peer that trickles bytes cannot stretch
    // the wait.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply;
    pollfd p{fd_, POLLIN, 0};
    int const r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return reply;
    ssize_t const n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly end (0) and an error such as a reset both count as closed.
    if (n <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.raw.append(buf, static_cast<std::size_t>(n));
  }
}

raw_reply raw_http_exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds timeout) {
  raw_connection c(port);
  if (!c.connected()) return {};
  if (!c.send_all(request)) {
    // A server may answer and close before it has read the whole request, which makes the send
    // fail; a short read still picks up that early reply.
    auto r = c.read_all(std::chrono::milliseconds(200));
    return r;
  }
  return c.read_all(timeout);
}

std::uint16_t find_free_ports(int count, std::uint16_t low, std::uint16_t high) {
  std::mt19937 rng(std::random_device{}());
  // `high` itself is never tried: with low 20000, high 20010 and count 3, the first port is at
  // most 20007 and the last one 20009. The range must hold at least `count` ports. After 200
  // failed picks the result is 0.
  std::uniform_int_distribution<int> pick(low, high - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto const first = static_cast<std::uint16_t>(pick(rng));
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = port_free(static_cast<std::uint16_t>(first + i));
    if (all) return first;
  }
  return 0;
}

port_blocker::port_blocker(std::uint16_t first, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = loopback(static_cast<std::uint16_t>(first + i));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 1) != 0) {
      // One port that cannot be taken does not end the loop; the others are still held until
      // destruction.
      ok_ = false;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
}

port_blocker::~port_blocker() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace velmora::test
