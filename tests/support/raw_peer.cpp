/*
 * Speaks the BitTorrent wire format over a blocking IPv4 socket, with poll bounding the reads. The
 * senders build their bytes and end in send_raw; the message readers go through read_exact, which
 * also notes when the other side has closed. A test sends and reads the handshake first, since
 * read_message expects a length prefix. Messages read pass through note, which keeps the extension
 * handshake that their_id and their_ids decode later.
 */
#include "tests/support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velmora::test {

namespace {

sockaddr_in to_sockaddr(lt::address const& a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  // to_v4 throws for an IPv6 address, so only IPv4 endpoints work here.
  s.sin_addr.s_addr = htonl(a.to_v4().to_uint());
  return s;
}

}  // namespace

raw_peer::raw_peer(std::string const& local_ip, lt::tcp::endpoint const& to) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  auto const local = to_sockaddr(lt::make_address(local_ip), 0);
  auto const remote = to_sockaddr(to.address(), to.port());
  // Binding before connecting fixes the source address the engine sees; port 0 leaves the port to
  // the system.
  if (::bind(fd_, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr const*>(&remote), sizeof remote) != 0) {
    // Saved first because close may overwrite errno.
    int const e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "connect");
  }
}

raw_peer::~raw_peer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string raw_peer::u32(std::uint32_t v) {
  // Most significant byte first: 258 becomes the bytes 0, 0, 1, 2.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::uint32_t raw_peer::read_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // The cast to an unsigned byte stops a char of 0x80 or more from being sign-extended over the
  // higher bits. The caller must make sure that four bytes exist from at on.
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

std::string raw_peer::extended(std::uint8_t extended_id, std::string_view body) {
  // The length counts the message id 20 and the extended id besides the body: a 5-byte body gives
  // 7, and 11 bytes on the wire.
  std::string out = u32(static_cast<std::uint32_t>(body.size() + 2));
  out += '\x14';
  out += static_cast<char>(extended_id);
  out += body;
  return out;
}

void raw_peer::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    auto const n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void raw_peer::send_handshake(lt::sha1_hash const& info_hash) {
  // The literal is in two parts because the B of BitTorrent is a hex digit and would join the
  // escape. 0x13 is 19, the length of the protocol name.
  std::string h =
      "\x13"
      "BitTorrent protocol";
  std::string reserved(8, '\0');
  reserved[5] = 0x10;  // the extension protocol
  h += reserved;
  h.append(info_hash.data(), info_hash.size());
  // A peer id of its own: the engine drops a second connection of one id.
  static std::atomic<std::uint32_t> count{0};
  char id[21];
  // An 8-character prefix and 12 digits make the 20 bytes of a peer id; the 21st holds the
  // terminating zero, which is not sent.
  std::snprintf(id, sizeof id, "-RW0001-%012u", static_cast<unsigned>(++count));
  h.append(id, 20);
  send_raw(h);
}

bool raw_peer::read_handshake(std::chrono::milliseconds timeout) {
  char buf[68];
  // The bytes are dropped without a look at their content.
  return read_exact(buf, sizeof buf, std::chrono::steady_clock::now() + timeout);
}

void raw_peer::send_extended(std::uint8_t extended_id, std::string_view body) {
  send_raw(extended(extended_id, body));
}

void raw_peer::send_message(std::uint8_t id, std::string_view payload) {
  std::string m = u32(static_cast<std::uint32_t>(payload.size() + 1));
  m += static_cast<char>(id);
  m += payload;
  send_raw(m);
}

// Sets closed_ at the end of the stream or on a receive error, but not on a time-out. Bytes taken
// before a time-out are lost, so the next read would start in the middle of a message.
bool raw_peer::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int const ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    auto const got = ::recv(fd_, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool raw_peer::readable(std::chrono::milliseconds timeout) {
  auto const until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Held at zero or above, so an elapsed time-out still polls once and never waits without end.
    int const ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR && left.count() > 0) continue;
    return ready > 0;
  }
}

std::optional<raw_peer::message> raw_peer::read_message(std::chrono::milliseconds timeout) {
  auto const until = std::chrono::steady_clock::now() + timeout;
  char len[4];
  if (!read_exact(len, 4, until)) return std::nullopt;
  auto const length = read_u32(std::string_view(len, 4), 0);
  // A length above 1 MiB gives no message and leaves the body unread, with closed_ unchanged.
  if (length > (1u << 20)) return std::nullopt;
  message m;
  // A keep-alive is a bare length of 0 and is returned with id -1.
  if (length == 0) return m;
  std::string body(length, '\0');
  if (!read_exact(body.data(), length, until)) return std::nullopt;
  m.id = static_cast<std::uint8_t>(body[0]);
  m.payload = body.substr(1);
  note(m);
  return m;
}

void raw_peer::note(message const& m) {
  // Extended id 0 marks the extension handshake; the id byte is cut off so that pure bencoding
  // remains. A later handshake replaces the earlier one.
  if (m.id == 20 && !m.payload.empty() && m.payload[0] == 0) their_handshake_ = m.payload.substr(1);
}

std::optional<raw_peer::message> raw_peer::read_until(
    std::function<bool(message const&)> const& pred, std::chrono::milliseconds timeout) {
  auto const until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Passes on only the time left, so a stream of unwanted messages cannot stretch the total
    // wait.
    auto m = read_message(left);
    if (!m) return std::nullopt;
    if (pred(*m)) return m;
  }
}

bool raw_peer::wait_closed(std::chrono::milliseconds timeout) {
  // The predicate accepts nothing, so reading goes on until read_message gives up; closed_ then
  // tells a close from a time-out.
  read_until([](message const&) { return false; }, timeout);
  return closed_;
}

int raw_peer::their_id(std::string const& name) const {
  lt::error_code ec;
  // The decoded nodes point into their_handshake_, which must not change while they are in use.
  // Without a handshake there is no dictionary and the answer is 0.
  auto const d = lt::bdecode(their_handshake_, ec);
  if (ec || d.type() != lt::bdecode_node::dict_t) return 0;
  auto const m = d.dict_find_dict("m");
  return m ? static_cast<int>(m.dict_find_int_value(name, 0)) : 0;
}

}  // namespace velmora::test

namespace velmora::test {

std::map<std::string, int> raw_peer::their_ids() const {
  std::map<std::string, int> out;
  lt::error_code ec;
  auto const d = lt::bdecode(their_handshake_, ec);
  if (ec || d.type() != lt::bdecode_node::dict_t) return out;
  auto const m = d.dict_find_dict("m");
  if (!m) return out;
  for (int i = 0; i < m.dict_size(); ++i) {
    auto const [k, v] = m.dict_at(i);
    // Entries whose value is not an integer are skipped; the key is copied because it is a view
    // into the handshake text.
    if (v.type() == lt::bdecode_node::int_t) out[std::string(k)] = static_cast<int>(v.int_value());
  }
  return out;
}

}  // namespace velmora::test
