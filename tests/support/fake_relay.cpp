/*
 * Plays both servers a client talks to, the relay and the registration service, with replies
 * scripted by the test. One thread runs all the socket work as coroutines; test threads reach it
 * by spawning or posting work and wait on a future or on the condition variable. A connection is
 * read as one request, given to the script, recorded and answered. An attach answered with a plain
 * 200 stays open as the channel, over which exchange, send and round_trips then act as the
 * requesting side. Only the latest channel is used, and its unread bytes stay in channel_pending
 * between calls.
 */
#include "tests/support/fake_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <future>
#include <thread>

#include "net/ascii.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// A head that does not end within this size makes the read fail; a longer announced body is cut
// down to max_body.
constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t max_body = 16 * 1024 * 1024;

using net::iequals;

// Compares names without regard to case and returns the first match when a header is repeated.
std::optional<std::string> find(header_pairs const& h, std::string_view name) {
  for (auto const& [n, v] : h)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One message read off a socket: the head up to the empty line, its first
// line, the headers, and Content-Length bytes of body.
struct message {
  std::string head;
  std::string first_line;
  header_pairs headers;
  std::string body;
};

// Reads one message; `pending` keeps bytes read beyond it.
awaitable<message> read_message(tcp::socket& s, std::string& pending) {
  // The result counts the bytes up to and including the empty line, while pending may already hold
  // more, such as the start of the body. That surplus has to stay for the next step.
  auto const end = co_await asio::async_read_until(s, asio::dynamic_buffer(pending, max_head),
                                                   "\r\n\r\n", use_awaitable);
  message m;
  m.head = pending.substr(0, end);
  pending.erase(0, end);
  std::string_view rest(m.head);
  auto line_end = rest.find("\r\n");
  m.first_line = std::string(rest.substr(0, line_end));
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    // The head ends in an empty line, so a line end is found each time until the loop breaks on
    // that line.
    line_end = rest.find("\r\n");
    auto const line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    if (line.empty()) break;
    auto const colon = line.find(':');
    // A line without a colon is skipped, not treated as an error; head still shows it.
    if (colon == std::string_view::npos) continue;
    m.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim_blanks(line.substr(colon + 1))));
  }
  std::size_t length = 0;
  if (auto v = find(m.headers, "Content-Length")) {
    // Parsing stops at the first character that is not a digit, and a value with no leading digits
    // leaves length at 0, so the body is then empty.
    std::from_chars(v->data(), v->data() + v->size(), length);
    length = std::min(length, max_body);
  }
  // Only the missing part is read: with a length of 10 and 4 bytes pending, 6 more. Waiting for 10
  // would hang on a client that has sent everything.
  if (pending.size() < length)
    co_await asio::async_read(s, asio::dynamic_buffer(pending, max_body),
                              asio::transfer_exactly(length - pending.size()), use_awaitable);
  m.body = pending.substr(0, length);
  pending.erase(0, length);
  co_return m;
}

std::string relay_reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string reply_bytes(relay_reply const& r) {
  // A raw reply goes out untouched, so a script can send a malformed one; status, headers and body
  // are ignored then.
  if (r.raw) return *r.raw;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + relay_reason(r.status) + "\r\n";
  for (auto const& [n, v] : r.headers) out += n + ": " + v + "\r\n";
  // A length given by the script wins, even when it differs from the body's size.
  if (!find(r.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

}  // namespace

relay_reply relay_reply::ok(std::string set_cookie) {
  relay_reply r;
  if (!set_cookie.empty()) r.headers.emplace_back("Set-Cookie", std::move(set_cookie));
  return r;
}

relay_reply relay_reply::redirect(std::string location) {
  relay_reply r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

relay_reply relay_reply::with_status(unsigned status, std::string body) {
  relay_reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

relay_reply relay_reply::closed() {
  relay_reply r;
  r.what = kind::close;
  return r;
}

relay_reply relay_reply::silent() {
  relay_reply r;
  r.what = kind::silence;
  return r;
}

std::optional<std::string> channel_answer::header(std::string_view name) const {
  return find(headers, name);
}

std::optional<std::string> relay_request::header(std::string_view name) const {
  return find(headers, name);
}

// The state shared by the fake's thread and the test threads. What is marked as belonging to the
// fake's thread needs no lock, because a single thread runs io; the rest is guarded by mutex, and
// changed is notified after an update.
struct fake_relay::impl {
  // Declared first so that it is destroyed last, after the sockets and acceptors that refer to it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::unique_ptr<tcp::acceptor>> relay_acceptors;
  std::unique_ptr<tcp::acceptor> register_acceptor;
  // Weak references, so a socket closes when its coroutine lets go of it, while stop can still
  // reach those in use.
  std::vector<std::weak_ptr<tcp::socket>> open_sockets;  // fake thread only
  std::thread thread;
  bool stopped = false;  // guarded by mutex

  // The latest channel; fake thread only.
  std::shared_ptr<tcp::socket> channel;
  // Bytes received on the channel but not yet consumed as a message.
  std::string channel_pending;

  mutable std::mutex mutex;  // guards the members below
  mutable std::condition_variable changed;
  handler attach_script = [](relay_request const&) { return relay_reply::ok(); };
  handler register_script = [](relay_request const&) { return relay_reply::ok(); };
  std::vector<relay_request> attaches;
  std::vector<relay_request> registrations;
  std::size_t channels = 0;
  bool channel_closed = false;
  std::uint64_t connections = 0;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout) const {
    // The predicate runs with the mutex held, so it may read the guarded members but must not call
    // a method that locks.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  awaitable<void> accept_loop(tcp::acceptor& a, bool relay) {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io);
      co_await a.async_accept(*s, use_awaitable);
      open_sockets.push_back(s);
      // Each connection gets its own coroutine, so a silent or slow one does not hold up the next
      // accept.
      asio::co_spawn(io, serve(s, relay), asio::detached);
    }
  }

  awaitable<void> serve(std::shared_ptr<tcp::socket> s, bool relay) {
    std::string pending;
    message m;
    try {
      m = co_await read_message(*s, pending);
    } catch (...) {
      co_return;
    }
    relay_request r;
    r.raw = m.head + m.body;
    auto const sp1 = m.first_line.find(' ');
    auto const sp2 = m.first_line.rfind(' ');
    r.method = m.first_line.substr(0, sp1);
    // "GET /a HTTP/1.1" has its spaces at 3 and 6, so the target is the 2 characters from 4. With
    // a single space both searches meet, and target and version stay empty.
    if (sp1 != std::string::npos && sp2 > sp1) {
      r.target = m.first_line.substr(sp1 + 1, sp2 - sp1 - 1);
      r.version = m.first_line.substr(sp2 + 1);
    }
    r.headers = m.headers;
    r.body = m.body;
    boost::system::error_code ec;
    r.local_address = s->local_endpoint(ec).address().to_string();
    handler script;
    {
      std::lock_guard lock(mutex);
      r.connection = ++connections;
      // The script is copied and called after the lock is released, so it may itself call
      // attaches() or on_attach() without a deadlock.
      script = relay ? attach_script : register_script;
    }
    relay_reply reply;
    try {
      reply = script(r);
    } catch (...) {
      // A script that throws is answered with a 500, since an exception must not escape into the
      // detached coroutine.
      reply = relay_reply::with_status(500);
    }
    {
      // Recorded before the reply is written, so a client that has its reply can count on the
      // request being listed.
      std::lock_guard lock(mutex);
      (relay ? attaches : registrations).push_back(std::move(r));
    }
    changed.notify_all();

    if (reply.what == relay_reply::kind::close) {
      s->close(ec);
      co_return;
    }
    if (reply.what == relay_reply::kind::silence) {
      // Until the client closes.
      char byte;
      // Also ends when the client sends a byte; the socket then closes with its last reference.
      co_await s->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    auto const bytes = reply_bytes(reply) + reply.then;
    // At least one piece and no more pieces than bytes, so a non-empty reply has no empty piece.
    auto const pieces =
        std::clamp<std::size_t>(reply.pieces, 1, std::max<std::size_t>(bytes.size(), 1));
    for (std::size_t k = 0; k < pieces && !ec; ++k) {
      if (k > 0) {
        asio::steady_timer gap(io, reply.gap);
        co_await gap.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      // Computing both ends from k leaves no gap or overlap: 10 bytes in 3 pieces are cut at 0, 3,
      // 6 and 10.
      auto const from = bytes.size() * k / pieces;
      auto const to = bytes.size() * (k + 1) / pieces;
      co_await asio::async_write(*s, asio::buffer(bytes.data() + from, to - from),
                                 asio::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return;
    // A raw reply does not open a channel, whatever status its text carries.
    if (relay && reply.status == 200 && !reply.raw) {
      channel = s;
      // The client may have sent channel bytes right behind its attach request; they are kept for
      // the first read.
      channel_pending = std::move(pending);
      {
        std::lock_guard lock(mutex);
        ++channels;
        channel_closed = false;
      }
      changed.notify_all();
      co_return;
    }
    // Other replies: the client closes, or the fake at once.
    s->shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    // Waits for the client's close, or a byte from it, so that the socket is not closed while the
    // reply is still being read.
    co_await s->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    s->close(ec);
  }

  void note_channel_closed(std::shared_ptr<tcp::socket> const& s) {
    // The end of a channel that has since been replaced says nothing about the current one.
    if (s != channel) return;
    {
      std::lock_guard lock(mutex);
      channel_closed = true;
    }
    changed.notify_all();
  }

  // Runs `f` on the fake's thread and waits for its result.
  template <class T>
  std::optional<T> run(std::function<awaitable<std::optional<T>>()> f,
                       std::chrono::milliseconds timeout) {
    // Shared with the coroutine, which is not cancelled on a time-out: it may set the result after
    // this call has returned. Calling run on the fake's own thread would block the thread that has
    // to do the work.
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto result = promise->get_future();
    asio::co_spawn(
        io,
        [f, promise]() -> awaitable<void> {
          std::optional<T> out;
          try {
            // An exception leaves out empty, so callers see a failed read or write as nullopt,
            // just like a time-out.
            out = co_await f();
          } catch (...) {
          }
          promise->set_value(std::move(out));
        },
        asio::detached);
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }
};

fake_relay::fake_relay(std::vector<std::string> relay_addresses, std::uint16_t relay_port,
                       std::uint16_t register_port)
    : impl_(std::make_unique<impl>()), port_(relay_port) {
  for (auto const& a : relay_addresses) {
    tcp::endpoint const ep(asio::ip::make_address(a), port_);
    auto acc = std::make_unique<tcp::acceptor>(impl_->io, ep);
    port_ = acc->local_endpoint().port();
    impl_->relay_acceptors.push_back(std::move(acc));
  }
  impl_->register_acceptor = std::make_unique<tcp::acceptor>(
      impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), register_port));
  register_port_ = impl_->register_acceptor->local_endpoint().port();
  for (auto& a : impl_->relay_acceptors)
    asio::co_spawn(impl_->io, impl_->accept_loop(*a, true), asio::detached);
  asio::co_spawn(impl_->io, impl_->accept_loop(*impl_->register_acceptor, false), asio::detached);
  // Started last: the acceptors already listen, so clients can connect once the constructor
  // returns, and a failed bind throws before there is a thread to join.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

fake_relay::~fake_relay() { stop(); }

void fake_relay::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The sockets belong to the fake's thread, so they are closed there. The join below then
  // guarantees that no coroutine runs while impl is destroyed.
  asio::post(impl_->io, [i = impl_.get()] {
    boost::system::error_code ec;
    for (auto& a : i->relay_acceptors) a->close(ec);
    i->register_acceptor->close(ec);
    for (auto& w : i->open_sockets)
      if (auto s = w.lock()) s->close(ec);
    i->channel.reset();
    i->work.reset();
    i->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

void fake_relay::on_attach(handler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->attach_script = std::move(h);
}

void fake_relay::on_register(handler h) {
  std::lock_guard lock(impl_->mutex);
  impl_->register_script = std::move(h);
}

fake_relay::handler fake_relay::sequence(std::vector<relay_reply> replies) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, replies = std::move(replies)](relay_request const&) {
    std::lock_guard lock(state->first);
    // The last reply repeats once the list is used up: with two replies, calls get 0, 1, 1. For an
    // empty list at() throws, and serve answers 500.
    auto const i = std::min(state->second++, replies.size() - 1);
    return replies.at(i);
  };
}

std::vector<relay_request> fake_relay::attaches() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->attaches;
}

std::vector<relay_request> fake_relay::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}

bool fake_relay::wait_for_attaches(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->attaches.size() >= n; }, timeout);
}

bool fake_relay::wait_for_registrations(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->registrations.size() >= n; }, timeout);
}

std::size_t fake_relay::channels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->channels;
}

bool fake_relay::wait_for_channel(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait([&] { return impl_->channels >= n; }, timeout);
}

bool fake_relay::wait_for_channel_closed(std::chrono::milliseconds timeout) const {
  // A read on the channel notices the client's close.
  auto* i = impl_.get();
  asio::co_spawn(
      i->io,
      [i]() -> awaitable<void> {
        auto s = i->channel;
        // Without a channel nothing sets the flag, and the call waits for the time-out unless a
        // close was noted earlier.
        if (!s) co_return;
        boost::system::error_code ec;
        while (!ec) {
          char buf[4096];
          auto const n = co_await s->async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(use_awaitable, ec));
          // Bytes that arrive while waiting for the close are kept for a later exchange, unless a
          // newer channel has taken over the buffer.
          if (s == i->channel) i->channel_pending.append(buf, ec ? 0 : n);
        }
        i->note_channel_closed(s);
      },
      asio::detached);
  return impl_->wait([&] { return impl_->channel_closed; }, timeout);
}

std::optional<channel_answer> fake_relay::exchange(std::string request,
                                                   std::chrono::milliseconds timeout) {
  auto* i = impl_.get();
  return i->run<channel_answer>(
      [i, request = std::move(request)]() -> awaitable<std::optional<channel_answer>> {
        auto s = i->channel;
        if (!s) co_return std::nullopt;
        // An empty request only reads, which fetches the answer to something sent earlier with
        // send().
        if (!request.empty()) co_await asio::async_write(*s, asio::buffer(request), use_awaitable);
        auto m = co_await read_message(*s, i->channel_pending);
        channel_answer a;
        a.head = m.head;
        auto const sp = m.first_line.find(' ');
        if (sp != std::string::npos)
          std::from_chars(m.first_line.data() + sp + 1, m.first_line.data() + m.first_line.size(),
                          a.status);
        a.headers = std::move(m.headers);
        a.body = std::move(m.body);
        co_return a;
      },
      timeout);
}

bool fake_relay::send(std::string bytes, std::chrono::milliseconds timeout) {
  auto* i = impl_.get();
  auto sent = i->run<bool>(
      [i, bytes = std::move(bytes)]() -> awaitable<std::optional<bool>> {
        auto s = i->channel;
        if (!s) co_return false;
        boost::system::error_code ec;
        co_await asio::async_write(*s, asio::buffer(bytes),
                                   asio::redirect_error(use_awaitable, ec));
        co_return !ec;
      },
      timeout);
  return sent.value_or(false);
}

bool fake_relay::connect_channel(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto* i = impl_.get();
  auto done = i->run<bool>(
      [i, port]() -> awaitable<std::optional<bool>> {
        auto s = std::make_shared<tcp::socket>(i->io);
        // A refused connection throws, so run yields nullopt and the call returns false. The
        // fields below are untouched then, and the previous channel stays in use.
        co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  use_awaitable);
        i->open_sockets.push_back(s);
        i->channel = s;
        // Leftovers of the previous channel would be read as the start of the first answer on this
        // one.
        i->channel_pending.clear();
        {
          std::lock_guard lock(i->mutex);
          ++i->channels;
          i->channel_closed = false;
        }
        i->changed.notify_all();
        co_return true;
      },
      timeout);
  return done.value_or(false);
}

std::vector<std::chrono::nanoseconds> fake_relay::round_trips(std::string request, std::size_t n) {
  auto* i = impl_.get();
  using times = std::vector<std::chrono::nanoseconds>;
  auto out = i->run<times>(
      [i, request = std::move(request), n]() -> awaitable<std::optional<times>> {
        times t;
        auto s = i->channel;
        if (!s) co_return t;
        t.reserve(n);
        // A broken channel ends the series early and keeps the times measured so far, so the
        // result can hold fewer than n.
        try {
          for (std::size_t k = 0; k < n; ++k) {
            // Timed on the fake's thread, so the hand-over to and from the test thread is not
            // counted.
            auto const begin = std::chrono::steady_clock::now();
            co_await asio::async_write(*s, asio::buffer(request), use_awaitable);
            auto m = co_await read_message(*s, i->channel_pending);
            t.push_back(std::chrono::steady_clock::now() - begin);
          }
        } catch (...) {
        }
        co_return t;
      },
      std::chrono::minutes(10));
  return out.value_or(times{});
}

}  // namespace velmora::test
