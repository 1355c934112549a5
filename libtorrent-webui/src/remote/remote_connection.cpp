/*
 * Keeps the client attached to the relay: it resolves the relay's name, connects, sends the attach
 * request and acts on the reply, which may open the request channel, redirect, ask for an account
 * registration or lead to a retry. The steps are asynchronous completions on the io_context, each
 * starting the next. Every link and lookup carries the generation it began in; end_pending()
 * raises the generation, and completions of an older one return without effect. A second counter
 * does the same for the step time-out. stop() ends the network side first and the worker for
 * relayed calls after it.
 */
#include "libtorrent-webui/src/remote/remote_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <libtorrent/session.hpp>

#include "libtorrent-webui/src/auth/crypto_helpers.hpp"
#include "libtorrent-webui/src/remote/relay_messages.hpp"
#include "libtorrent-webui/src/remote/relayed_api.hpp"
#include "libtorrent-webui/src/remote/relay_replies.hpp"
#include "libtorrent-webui/src/remote/remote_link.hpp"
#include "libtorrent-webui/src/settings/engine_pack.hpp"
#include "net/http_error.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace srp = velmora::remote::srp;
using tcp = asio::ip::tcp;

namespace {

using namespace velmora::remote;

constexpr std::size_t logged_body_limit = 4096;

struct reply {
  unsigned status = 0;
  std::string body;
  // Absent differs from empty: a reply without Set-Cookie leaves the stored cookie alone, while an
  // empty one clears it.
  std::optional<std::string> location;
  std::optional<std::string> set_cookie;
};

using reply_parser = http::response_parser<http::string_body>;

// Feeds the parser what the buffer holds: true once the reply is complete.
bool parse_buffered(remote_connection::link& l, reply_parser& p, boost::system::error_code& ec) {
  // One put() may take only part of the buffer, the head for instance, so the loop goes on until
  // the reply is done or the parser needs more. What follows the finished reply stays in the
  // buffer for the next reader of the link.
  while (l.buffer.size() > 0 && !p.is_done()) {
    auto const used = p.put(l.buffer.data(), ec);
    l.buffer.consume(used);
    // Needing more input is no failure here; the caller reads another piece and comes back.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  return !ec && p.is_done();
}

reply reply_of(reply_parser& p) {
  reply r;
  auto& msg = p.get();
  r.status = msg.result_int();
  if (auto it = msg.find(http::field::location); it != msg.end())
    r.location = std::string(it->value());
  if (auto it = msg.find(http::field::set_cookie); it != msg.end())
    r.set_cookie = std::string(it->value());
  r.body = std::move(msg.body());
  return r;
}

// Reads the rest of one reply; `progress` runs after every piece that
// arrives, so that a slow but moving reply (its head included) is not cut
// off by a step time-out.
template <class Progress, class Handler>
void read_reply_more(std::shared_ptr<remote_connection::link> const& l,
                     std::shared_ptr<reply_parser> const& parser, Progress progress, Handler h) {
  boost::system::error_code ec;
  // The buffer is tried before the socket: a reply that is already complete must not wait for
  // bytes that may never come. The handler then runs directly inside this call.
  if (parse_buffered(*l, *parser, ec) || ec) {
    h(velmora::net::to_std_error(ec), ec ? reply{} : reply_of(*parser));
    return;
  }
  constexpr std::size_t piece = 16384;
  l->socket.async_read_some(l->buffer.prepare(piece),
                            [l, parser, progress = std::move(progress), h = std::move(h)](
                                boost::system::error_code const& read_ec, std::size_t n) mutable {
                              // Committed before the error is looked at; the buffer then holds
                              // just what was received, zero bytes included.
                              l->buffer.commit(n);
                              if (read_ec == asio::error::eof) {
                                // The reply may end with the connection (a body without a length).
                                boost::system::error_code end_ec;
                                if (!parse_buffered(*l, *parser, end_ec) && !end_ec) {
                                  // put_eof() completes a body that is delimited by the end of the
                                  // connection. If not one byte of a reply came, the end of file
                                  // itself is reported.
                                  if (parser->got_some())
                                    parser->put_eof(end_ec);
                                  else
                                    end_ec = read_ec;
                                }
                                // Ensures that a reply cut short is reported as an error and never
                                // handed on as complete.
                                if (!end_ec && !parser->is_done())
                                  end_ec = http::error::partial_message;
                                h(velmora::net::to_std_error(end_ec),
                                  end_ec ? reply{} : reply_of(*parser));
                                return;
                              }
                              if (read_ec) {
                                h(velmora::net::to_std_error(read_ec), reply{});
                                return;
                              }
                              // The handler is not called in this case: the link is stale, and
                              // whatever replaced it has taken over.
                              if (!progress()) return;
                              read_reply_more(l, parser, std::move(progress), std::move(h));
                            });
}

// One HTTP reply through the connection's buffer, within the reply limits.
// `progress` returns false when the step is over (the connection replaced).
template <class Progress, class Handler>
void read_reply(std::shared_ptr<remote_connection::link> const& l, Progress progress, Handler h) {
  // Shared because the parser must live across the reads; each completion handler holds a
  // reference.
  auto parser = std::make_shared<reply_parser>();
  parser->header_limit(reply_header_limit);
  parser->body_limit(reply_body_limit);
  read_reply_more(l, parser, std::move(progress), std::move(h));
}

// Runs one completion step; nothing thrown inside leaves it.
template <class F>
void guarded(spdlog::logger& log, F&& f) {
  try {
    f();
  } catch (std::exception const& e) {
    log.error("Relay step failed: {}", e.what());
  } catch (...) {
    log.error("Relay step failed");
  }
}

}  // namespace

remote_connection::remote_connection(asio::io_context& ios, lt::session& ses,
                                     std::shared_ptr<spdlog::logger> log,
                                     std::array<std::uint8_t, 16> uid, int build,
                                     velmora::save_settings_interface& settings,
                                     velmora::velmora_webui* webui, velmora::remote_options options)
    : ios_(ios),
      ses_(ses),
      log_(std::move(log)),
      uid_(uid),
      build_(build),
      settings_(settings),
      webui_(webui),
      options_(std::move(options)),
      retry_timer_(ios),
      step_timer_(ios),
      calls_(options_.calls ? options_.calls : remote::webui_calls(webui)) {
  if (!options_.resolver) options_.resolver = velmora::net::resolver::create();
  std::array<std::uint8_t, 32> token{};
  random_bytes(token);
  // The 32 random bytes become a 64-character hex string. Token and salt are drawn once here, so
  // they stay the same across reconnects of this object.
  token_ = velmora::to_hex_bytes(token);
  std::array<std::uint8_t, 10> salt{};
  random_bytes(salt);
  salt_ = srp::from_bytes(salt, false);
}

void remote_connection::random_bytes(std::span<std::uint8_t> out) {
  if (options_.random)
    options_.random(out);
  else
    velmora::random_fill(out);
}

remote_connection::~remote_connection() = default;

void remote_connection::start() {
  if (aborted_) return;
  // On the network thread the step runs at once, otherwise it is posted, so the connection's state
  // is touched by that thread only.
  if (ios_.get_executor().running_in_this_thread()) {
    do_start();
    return;
  }
  asio::post(ios_, [self = shared_from_this()] { self->do_start(); });
}

void remote_connection::stop() {
  // The first call does the work; a later one returns at once and does not wait for the first to
  // finish.
  if (aborted_.exchange(true)) return;
  // Waiting here for a posted step would block the very thread that has to run it.
  if (ios_.get_executor().running_in_this_thread()) {
    do_stop();
    return;
  }
  // Waits for the step, so that nothing of this object runs once the caller
  // goes on tearing down the store and the handler; bounded, for an
  // io_context that no longer runs.
  auto done = std::make_shared<std::promise<void>>();
  // The step holds the promise through a shared pointer, so it can still set the value after the
  // wait below has run out and this call has returned.
  auto ended = done->get_future();
  asio::post(ios_, [self = shared_from_this(), done] {
    self->do_stop();
    done->set_value();
  });
  ended.wait_for(options_.stop_wait);
  // A relayed call still running ends with what ends long actions; no
  // answer of it is sent any more (the object is stopped).
  if (options_.end_long_actions) options_.end_long_actions();
  // Comes after end_long_actions, because stop() joins the thread and so waits for the running
  // action. On the worker's own thread that join would wait for itself.
  if (!worker_.on_worker_thread()) worker_.stop();
}

void remote_connection::do_stop() {
  // The retry wait stays armed: its completion returns at once.
  end_pending();
}

void remote_connection::end_pending() {
  // Closing and cancelling do not recall completions that are already queued. The new generation
  // makes those return without effect.
  ++generation_;
  if (link_) {
    boost::system::error_code ignored;
    link_->socket.close(ignored);
  }
  if (lookup_) options_.resolver->cancel(*lookup_);
  lookup_.reset();
  disarm_step();
}

bool remote_connection::stale(link const& l) const {
  // Each completion that uses a link asks this first; a link from an earlier generation must
  // neither retry nor change the state of the current attempt.
  return aborted_ || l.generation != generation_;
}

std::string remote_connection::user_name() {
  return settings_.get_str("webui.vlconnect_username", "");
}

void remote_connection::do_start() {
  if (aborted_) return;
  guarded(*log_, [&] {
    // A new round first drops the link, lookup and time-out of the one before, so two attempts
    // never run side by side.
    end_pending();
    if (user_name().empty()) return;
    // Addresses are used from the end of the list, and retry() removes the one that failed. Only
    // an empty list leads to a new lookup of the configured relay.
    if (!endpoints_.empty()) {
      connect_relay(endpoints_.back());
      return;
    }
    lookup(lookup_for::relay, options_.relay_host, options_.relay_port);
  });
}

void remote_connection::lookup(lookup_for what, std::string const& host, std::uint16_t port) {
  auto const gen = generation_;
  auto done = [self = shared_from_this(), what, gen, host](
                  std::error_code ec, velmora::net::resolver::endpoint_list const& found) {
    if (self->aborted_ || gen != self->generation_) return;
    self->lookup_.reset();
    std::vector<endpoint> list;
    // The name stays with each address, because the Host header later needs the name and not the
    // address it resolved to.
    for (auto const& e : found) list.push_back({e, host});
    guarded(*self->log_, [&] {
      if (what == lookup_for::relay)
        self->on_relay_resolved(ec, std::move(list));
      else
        self->on_register_resolved(ec, std::move(list));
    });
  };
  if (host.empty()) {
    // No host configured: a lookup without results, never sent anywhere.
    asio::post(ios_, [done] { done(velmora::net::errc::name_not_resolved, {}); });
    return;
  }
  lookup_ = options_.resolver->async_resolve(ios_.get_executor(), host, port, options_.step_timeout,
                                             std::move(done));
}

void remote_connection::on_relay_resolved(std::error_code ec, std::vector<endpoint> list) {
  // The lookup was cancelled, so there is no failure to log.
  if (ec == velmora::net::errc::aborted) return;
  if (ec == velmora::net::errc::name_not_resolved || (!ec && list.empty())) {
    log_->error("Could not resolve orvik");
    return;
  }
  if (ec) {
    log_->error("Error resolving orvik: {} ({})", ec.message(), ec.value());
    return;
  }
  // Replaces the whole list, also after a redirect. do_start() then finds it filled and connects
  // to its last entry.
  endpoints_ = std::move(list);
  do_start();
}

std::shared_ptr<remote_connection::link> remote_connection::open_link(endpoint const& to,
                                                                      std::error_code& ec) {
  auto l = std::make_shared<link>(ios_, generation_);
  l->host = to.host;
  l->port = to.address.port();
  // Stored before the socket is opened, so end_pending() can close this link whatever happens
  // next. The link is returned on failure too; callers pass it on together with the error.
  link_ = l;
  boost::system::error_code bec;
  l->socket.open(to.address.protocol(), bec);
  // A relay that vanishes without a word ends the channel's read: probes
  // after a minute of silence, the connection gone after six unanswered.
  if (!bec) l->socket.set_option(asio::socket_base::keep_alive(true), bec);
  if (!bec) {
    // In numbers: 60 seconds of silence plus six probes 10 seconds apart, so a dead peer is
    // noticed after about 120 seconds.
    int const idle = 60, interval = 10, probes = 6;
    auto const fd = l->socket.native_handle();
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
      bec.assign(errno, boost::system::system_category());
  }
  ec = velmora::net::to_std_error(bec);
  return l;
}

void remote_connection::arm_step(std::shared_ptr<link> const& l) {
  // Setting the expiry cancels the earlier wait, but a wait that has already expired may still be
  // queued with no error. The step number tells it from the current one.
  auto const step = ++step_;
  step_timer_.expires_after(options_.step_timeout);
  step_timer_.async_wait([self = shared_from_this(), l, step](boost::system::error_code const& ec) {
    if (ec || step != self->step_ || self->stale(*l)) return;
    // Set before the close, so the operation that the close aborts can tell a time-out from
    // another failure. The link is not stale, so its completion still runs and takes the error
    // path.
    l->timed_out = true;
    boost::system::error_code ignored;
    l->socket.close(ignored);
  });
}

std::function<bool()> remote_connection::step_progress(std::shared_ptr<link> const& l) {
  return [self = shared_from_this(), l] {
    if (self->stale(*l)) return false;
    // Each arriving piece starts the time-out afresh, so it limits the silence between pieces and
    // not the length of the whole reply.
    self->arm_step(l);
    return true;
  };
}

void remote_connection::disarm_step() {
  // Cancelling alone would miss a wait that has already expired and is queued; the new number
  // makes it return.
  ++step_;
  step_timer_.cancel();
}

void remote_connection::connect_relay(endpoint const& to) {
  std::error_code ec;
  auto l = open_link(to, ec);
  if (ec) {
    // A failure to open goes the way of a failed connect, but posted: called directly, it would
    // nest retry(), do_start() and this method once per address.
    asio::post(ios_, [self = shared_from_this(), l, ec] { self->on_relay_connected(l, ec); });
    return;
  }
  arm_step(l);
  l->socket.async_connect(to.address,
                          [self = shared_from_this(), l](boost::system::error_code const& bec) {
                            self->on_relay_connected(l, velmora::net::to_std_error(bec));
                          });
}

void remote_connection::on_relay_connected(std::shared_ptr<link> const& l,
                                           std::error_code connect_ec) {
  if (stale(*l)) return;
  guarded(*log_, [&] {
    // Each step ends its own time-out before the next one arms another, so connecting, writing and
    // reading each get the full time.
    disarm_step();
    if (connect_ec) {
      retry();
      return;
    }
    attach_fields f;
    f.uid = uid_;
    f.build = build_;
    f.listen_port = ses_.listen_port();
    f.host = l->host;
    f.port = l->port;
    f.cookie = cookie_;
    f.user = user_name();
    f.relay_password =
        settings_.get_str("webui.vlconnect_relay_password", options_.relay_password.c_str());
    // The write refers to these bytes without copying them, so the completion handler holds the
    // string until the write is over.
    auto bytes = std::make_shared<std::string>(attach_request(f));
    arm_step(l);
    asio::async_write(
        l->socket, asio::buffer(*bytes),
        [self = shared_from_this(), l, bytes](boost::system::error_code const& bec, std::size_t) {
          if (self->stale(*l)) return;
          guarded(*self->log_, [&] {
            self->disarm_step();
            if (bec) {
              self->retry();
              return;
            }
            self->arm_step(l);
            read_reply(l, self->step_progress(l), [self, l](std::error_code ec, reply r) {
              if (self->stale(*l)) return;
              guarded(*self->log_, [&] {
                self->disarm_step();
                if (ec) {
                  self->retry();
                  return;
                }
                // Stored whatever the status, so the cookie of a redirect or a refusal goes out
                // with the next attach or registration request.
                if (r.set_cookie) self->cookie_ = *r.set_cookie;
                self->on_attach_reply(l, r.status, r.body, r.location);
              });
            });
          });
        });
  });
}

// Chooses the next step from the status. After 200 the same link becomes the request channel, and
// bytes that arrived behind the reply are still in its buffer. The step time-out was disarmed by
// the caller and the channel arms none, so it may stay idle as long as the keep-alive probes are
// answered.
void remote_connection::on_attach_reply(std::shared_ptr<link> const& l, unsigned status,
                                        std::string const& body,
                                        std::optional<std::string> const& location) {
  boost::system::error_code ignored;
  if (status == 200) {
    read_request(l);
    return;
  }
  if (status == 302) {
    l->socket.close(ignored);
    auto const where = location ? parse_location(*location) : std::nullopt;
    if (!where) {
      retry();
      return;
    }
    // The redirect target replaces the address list, so later rounds use it as well, until its
    // addresses have failed and the configured relay is looked up again.
    lookup(lookup_for::relay, where->host, where->port);
    return;
  }
  if (status == 400 && is_no_such_user(body)) {
    l->socket.close(ignored);
    // The address list is left as it is, so the attach after the registration returns to the relay
    // that gave this answer.
    register_account();
    return;
  }
  log_->error("Received unknown request error from orvik: {}",
              velmora::printable(std::string_view(body).substr(0, logged_body_limit)));
  retry();
}

void remote_connection::retry() {
  if (!endpoints_.empty()) {
    // The last entry is the one just tried. With A, B and C the attempts go C, B, A; once A has
    // failed the list is empty and the timer is set, and its round starts with a fresh lookup.
    endpoints_.pop_back();
    if (!endpoints_.empty()) {
      do_start();
      return;
    }
  }
  log_->error("Failed to attach to orvik, retrying in 5 minutes");
  try {
    // Setting the expiry cancels a wait still pending; a cancelled wait runs
    // nothing, so only an expired one starts the next round.
    retry_timer_.expires_after(options_.retry_delay);
    retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
      if (ec) return;
      self->do_start();
    });
  } catch (std::exception const& e) {
    log_->error("Failed to set retry timer: {}", e.what());
  }
}

void remote_connection::register_account() {
  lookup(lookup_for::registration, options_.register_host, options_.register_port);
}

void remote_connection::on_register_resolved(std::error_code resolve_ec,
                                             std::vector<endpoint> list) {
  if (resolve_ec == velmora::net::errc::aborted) return;
  if (resolve_ec == velmora::net::errc::name_not_resolved || (!resolve_ec && list.empty())) {
    log_->error("Could not resolve remote");
    return;
  }
  if (resolve_ec) {
    log_->error("Error resolving remote: {} ({})", resolve_ec.message(), resolve_ec.value());
    return;
  }
  // Only the first address is tried. A registration that fails is logged and sets no retry timer.
  auto const to = list.front();
  auto l = open_link(to, resolve_ec);
  // The steps below are written from last to first, because each one captures the next by copy.
  // The captures also keep this object and the link alive until the chain ends.
  auto self = shared_from_this();

  auto on_reply = [self, l](std::error_code ec, reply r) {
    if (self->stale(*l)) return;
    guarded(*self->log_, [&] {
      self->disarm_step();
      // The close after a time-out shows up as an aborted operation; this puts the real cause into
      // the log.
      if (l->timed_out) ec = velmora::net::errc::timed_out;
      if (ec) {
        self->log_->error("Error read response from remote: {} ({})", ec.message(), ec.value());
        return;
      }
      boost::system::error_code ignored;
      l->socket.close(ignored);
      if (r.status == 200) {
        // The account now exists, so the attach is tried again. do_start() also raises the
        // generation, which ends this link.
        self->do_start();
        return;
      }
      self->log_->error("Received error status from remote: {}", r.status);
    });
  };
  auto on_written = [self, l, on_reply](std::error_code ec) {
    if (self->stale(*l)) return;
    guarded(*self->log_, [&] {
      self->disarm_step();
      if (l->timed_out) ec = velmora::net::errc::timed_out;
      if (ec) {
        self->log_->error("Error sending response to remote: {} ({})", ec.message(), ec.value());
        return;
      }
      self->arm_step(l);
      read_reply(l, self->step_progress(l), on_reply);
    });
  };
  // The host is copied because the address it comes from is local to this method, which returns
  // before the connection is up.
  auto on_connected = [self, l, on_written, host = to.host](std::error_code ec) {
    if (self->stale(*l)) return;
    guarded(*self->log_, [&] {
      self->disarm_step();
      if (l->timed_out) ec = velmora::net::errc::timed_out;
      if (ec) {
        self->log_->error("Error connecting to remote: {} ({})", ec.message(), ec.value());
        return;
      }
      register_fields f;
      f.uid = self->uid_;
      f.build = self->build_;
      f.host = host;
      f.cookie = self->cookie_;
      f.user = self->user_name();
      auto bytes = std::make_shared<std::string>(register_request(f));
      self->arm_step(l);
      asio::async_write(l->socket, asio::buffer(*bytes),
                        [bytes, on_written](boost::system::error_code const& bec, std::size_t) {
                          on_written(velmora::net::to_std_error(bec));
                        });
    });
  };
  // Posted as in connect_relay(), so the failure is handled and logged by the same step as a
  // failed connect.
  if (resolve_ec) {
    asio::post(ios_, [on_connected, resolve_ec] { on_connected(resolve_ec); });
    return;
  }
  arm_step(l);
  l->socket.async_connect(to.address, [on_connected](boost::system::error_code const& bec) {
    on_connected(velmora::net::to_std_error(bec));
  });
}

}  // namespace velmora
